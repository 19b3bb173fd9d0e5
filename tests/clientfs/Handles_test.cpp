/*
 * Pins how handle objects behave towards their callers: which errors they leave in errno, which
 * flags and state they report, and who closes the descriptor. A handle over a MemoryClientFile
 * forwards to it, and the test keeps a raw pointer to that file to inject failures and count
 * calls. The weak and dup handles have no file to forward to and give fixed answers instead. Their
 * descriptors come from /dev/null placeholders, which are process-wide state, so the plain
 * descriptor test needs a process in which nobody has asked for that descriptor yet.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>

#include "clientfs/FakeHandles.h"
#include "clientfs/LocalClientFS.h"
#include "clientfs/MemoryClientFile.h"
#include "clientfs/PlaceholderFd.h"

namespace {

// Asks the kernel what the descriptor refers to. readlink writes no terminating zero, so the
// string is built from the returned length; a failed call gives "".
std::string FdTarget(int fd) {
  char buf[256];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// F_GETFD also works on O_PATH descriptors, so placeholders can be checked. It only tells whether
// the number is in use: a number reused by a later open would count as open too.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(Placeholder, IsAPathOnlyDevNullKeptForTheProcess) {
  int fd = GetDevNullPlaceholderFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(GetDevNullPlaceholderFd(), fd);
  EXPECT_EQ(kPlaceholderOpenFlags, O_RDWR | O_CLOEXEC | O_PATH);
  // With the x86-64 Linux values: O_PATH 0x200000, O_CLOEXEC 0x80000 and O_RDWR 0x2 add up to
  // 0x280002.
  EXPECT_EQ(kPlaceholderOpenFlags, 0x280002);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_PATH);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(FdTarget(fd), "/dev/null");
  EXPECT_STREQ(DevNullPath(), "/dev/null");
  EXPECT_TRUE(IsDevNullPlaceholder(fd));
  // The kernel reports plain "/dev/null" for this descriptor. The extra "/." exists only in
  // PlaceholderFdName and tells it apart from the plain one, which is named "/dev/null/./.".
  EXPECT_STREQ(PlaceholderFdName(fd), "/dev/null/.");

  int another = OpenDevNullPlaceholder();
  ASSERT_GE(another, 0);
  EXPECT_NE(another, fd);
  EXPECT_TRUE(IsDevNullPlaceholder(another));
  EXPECT_STREQ(PlaceholderFdName(another), "");  // only the process-wide one
  close(another);
}

TEST(Placeholder, PlainDescriptorIsMadeOnlyWhenAskedFor) {
  // Before anyone asked: -2 creates nothing.
  EXPECT_EQ(GetPlainDevNullFd(-2), -1);
  // Cleared first, so that the EBADF below can only come from this call.
  errno = 0;
  EXPECT_EQ(DupPlainDevNullFd(-2), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(GetPlainDevNullFd(-2), -1);

  // Asked for with a target: the target number is reserved by a
  // placeholder duplicate, so the plain open cannot land on it.
  int target = dup(GetDevNullPlaceholderFd());
  ASSERT_GE(target, 0);
  // Frees the number again. An open takes the lowest free number, so without a reservation the
  // plain open could receive exactly this one.
  close(target);
  int plain = GetPlainDevNullFd(target);
  ASSERT_GE(plain, 0);
  EXPECT_NE(plain, target);
  // The reservation stays in place after the call, so the caller now has an open descriptor at
  // target and must close it.
  EXPECT_TRUE(IsDevNullPlaceholder(target));
  EXPECT_FALSE(IsDevNullPlaceholder(plain));
  EXPECT_FALSE(fcntl(plain, F_GETFL) & O_PATH);
  EXPECT_EQ(fcntl(plain, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_EQ(FdTarget(plain), "/dev/null");
  // Once the plain descriptor exists, -2 and -1 both answer it; -2 differs only while there is
  // none.
  EXPECT_EQ(GetPlainDevNullFd(-2), plain);
  EXPECT_EQ(GetPlainDevNullFd(-1), plain);
  EXPECT_STREQ(PlaceholderFdName(plain), "/dev/null/./.");

  // Duplicates: a new number, or onto the target; fdopen accepts them.
  int copy = DupPlainDevNullFd(-1);
  ASSERT_GE(copy, 0);
  EXPECT_NE(copy, plain);
  // Duplicating onto target replaces the placeholder that held the number, so the same number is
  // no longer a placeholder afterwards.
  EXPECT_EQ(DupPlainDevNullFd(target), target);
  EXPECT_FALSE(IsDevNullPlaceholder(target));
  // "r+" needs a descriptor open for reading and writing, which the plain one is. The stream takes
  // over copy, so fclose closes it.
  FILE* stream = fdopen(copy, "r+");
  ASSERT_NE(stream, nullptr);
  fclose(stream);
  close(target);
  EXPECT_EQ(DupPlainDevNullFd(-2), -1);  // dup2 onto -2
  EXPECT_EQ(errno, EBADF);
}

TEST(FakingHandle, DescriptorIsARealKernelDescriptor) {
  // Declared outside the block so the number can still be checked after the handle is destroyed.
  int fd;
  {
    FakeWeakHandleClientFile handle(nullptr, "/d", O_RDONLY | O_DIRECTORY);
    fd = handle.fd();
    ASSERT_GE(fd, 0);
    EXPECT_NE(fd, GetDevNullPlaceholderFd());
    EXPECT_TRUE(handle.isFaking());
    EXPECT_TRUE(IsDevNullPlaceholder(fd));
    // select, fcntl and fstat accept it.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // A zero timeout makes select poll and return at once. Only acceptance matters here, not
    // whether the descriptor is ready.
    struct timeval zero = {0, 0};
    EXPECT_GE(select(fd + 1, &set, nullptr, nullptr, &zero), 0);
    EXPECT_NE(fcntl(fd, F_GETFL), -1);
    EXPECT_NE(fcntl(fd, F_SETFD, FD_CLOEXEC), -1);
    struct stat st;
    EXPECT_EQ(fstat(fd, &st), 0);
    // fstat describes the /dev/null device behind the descriptor, not the directory "/d" the
    // handle was made for.
    EXPECT_TRUE(S_ISCHR(st.st_mode));
  }
  EXPECT_FALSE(IsOpen(fd));  // closed with the handle
}

TEST(FakeHandle, ForwardsWithErrorCapture) {
  // The handle owns the file; this raw pointer is valid only as long as the handle lives.
  auto* file = new MemoryClientFile("/bucket/key", "abcdef");
  FakeHandleClientFile handle(std::unique_ptr<ClientFile>(file), 6, "/bucket/key", O_RDWR);
  char buf[8];
  errno = 77;
  ASSERT_EQ(handle.read(buf, 4), 4);
  EXPECT_EQ(errno, 77);  // restored after success
  EXPECT_EQ(handle.errorText(), "");

  file->failNextRead(EIO);
  EXPECT_EQ(handle.read(buf, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(handle.lastError(), EIO);
  // Cleared to show that errorText works from the handle's stored error and not from the current
  // errno.
  errno = 0;
  EXPECT_EQ(handle.errorText(), strerror(EIO));
  EXPECT_EQ(errno, EIO);  // errorText puts the error back for ferror's callers

  errno = 5;
  ASSERT_EQ(handle.read(buf, 2), 2);  // a success clears the last error
  EXPECT_EQ(handle.lastError(), 0);
  EXPECT_EQ(errno, 5);
  // 4 bytes from the first read and 2 from the last; the failed read adds nothing.
  EXPECT_EQ(handle.transferred(), 6);

  // Operations reach the file.
  EXPECT_EQ(handle.sync(), 0);
  EXPECT_EQ(handle.flock(LOCK_EX), 0);
  EXPECT_EQ(handle.posix_fallocate(0, 10), 0);
  EXPECT_EQ(handle.cancelUpload(), 0);
  handle.timesSet(981173106, 123456789);
  for (const char* op : {"sync", "flock", "posix_fallocate", "cancelUpload", "timesSet"})
    EXPECT_EQ(file->calls(op), 1) << op;
  // The file held 6 bytes; posix_fallocate(0, 10) grew it to 10.
  EXPECT_EQ(handle.size(), 10);
  EXPECT_EQ(handle.wrapped(), file);
  EXPECT_EQ(handle.name(), "/bucket/key");

  handle.renameBegin("/bucket/other");
  handle.renameEnd("/bucket/other");
  EXPECT_EQ(handle.name(), "/bucket/other");
}

TEST(FakeHandle, AtEofOpenFlagsAndState) {
  auto* file = new MemoryClientFile("/f", "abc");
  FakeHandleClientFile handle(std::unique_ptr<ClientFile>(file), 3, "/f",
                              O_RDWR | O_APPEND | kOpenMarkTracked | 0x01000000);
  EXPECT_EQ(handle.openFlags(), O_RDWR | O_APPEND);  // bits 24-30 stripped
  // The tracking mark passed with the open flags is gone from openFlags but shows up here as a
  // state bit.
  EXPECT_EQ(handle.stateFlags(), kStateInitial | kStateTracked);
  char buf[8];
  // Asking for 8 bytes of a 3-byte file gives a short read, which is what sets end of file.
  ASSERT_EQ(handle.read(buf, sizeof buf), 3);
  EXPECT_TRUE(handle.atEof());
  ASSERT_EQ(handle.write("d", 1), 1);
  EXPECT_FALSE(handle.atEof());  // a write at the end is not end of file

  handle.setState(kStateForeign);
  // setState reaches the wrapped file as well as the handle, and it adds to the handle's earlier
  // bits instead of replacing them.
  EXPECT_EQ(file->stateFlags() & kStateForeign, kStateForeign);
  EXPECT_EQ(handle.stateFlags(), kStateInitial | kStateForeign | kStateTracked);
}

// After releaseFd the destructor no longer closes the number, so closing it becomes the caller's
// job.
TEST(FakeHandle, ReleaseFdLeavesTheDescriptorOpen) {
  int fd;
  {
    FakeHandleClientFile handle(std::make_unique<MemoryClientFile>("/f"), 0, "/f", O_RDONLY);
    fd = handle.fd();
    ASSERT_GE(fd, 0);
    handle.releaseFd();
  }
  EXPECT_TRUE(IsOpen(fd));
  close(fd);

  FakeHandleClientFile noFd(std::make_unique<MemoryClientFile>("/f"), 0, "/f", O_RDONLY);
  // The number is closed behind the handle's back, so the handle has to forget it; otherwise its
  // destructor could close an unrelated descriptor that reused the number.
  close(noFd.fd());
  noFd.setFd(-1);  // nothing to close at destruction
  errno = 0;
  // Without a descriptor size fails with EBADF, although the wrapped file is still there.
  EXPECT_EQ(noFd.size(), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FakeWeakHandle, AnswersWithoutAFile) {
  // The open flags choose the error for read, pread and lseek. O_PATH wins over O_DIRECTORY: with
  // both set the answer is EBADF, not EISDIR.
  struct Case {
    int flags;
    int readError;
  } cases[] = {
      {O_RDONLY, EOPNOTSUPP},
      {O_RDONLY | O_DIRECTORY, EISDIR},
      {O_PATH | O_DIRECTORY, EBADF},
  };
  LocalClientFS fs(nullptr);
  for (const auto& c : cases) {
    FakeWeakHandleClientFile handle(&fs, "/dir", c.flags);
    char buf[4];
    EXPECT_EQ(handle.read(buf, 1), -1);
    EXPECT_EQ(errno, c.readError) << c.flags;
    EXPECT_EQ(handle.pread(buf, 1, 0), -1);
    EXPECT_EQ(errno, c.readError);
    EXPECT_EQ(handle.lseek(0, SEEK_SET), -1);
    EXPECT_EQ(errno, c.readError);
    EXPECT_EQ(handle.errorText(), strerror(c.readError));
    // Writes fail with EBADF whatever the flags, unlike the reads above.
    EXPECT_EQ(handle.write("x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(handle.pwrite("x", 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(handle.size(), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(handle.deferredReadState(), -1);
    // False here does not mean more data: errno is set to EINVAL to mark that there is no answer.
    EXPECT_FALSE(handle.atEof());
    EXPECT_EQ(errno, EINVAL);
    // close succeeds but does not end the handle's use; the calls below still get their usual
    // answers.
    EXPECT_EQ(handle.close(), 0);
    EXPECT_EQ(handle.flush(), 0);
    EXPECT_EQ(handle.openFlags(), c.flags);
    EXPECT_FALSE(handle.ftruncate(0));
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(handle.copyFrom(nullptr, 1, 0, -1), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
    EXPECT_EQ(handle.wrapped(), nullptr);
    EXPECT_EQ(handle.fileSystem(), &fs);
    handle.renameEnd("/moved");
    EXPECT_EQ(handle.name(), "/moved");
  }
}

TEST(FakeDupHandle, OnlyCarriesTheDescriptor) {
  FakeHandleClientFile existing(std::make_unique<MemoryClientFile>("/f", "x"), 1, "/f", O_RDWR);
  int dupFd = dup(existing.fd());
  ASSERT_GE(dupFd, 0);
  {
    FakeDupHandleClientFileReadHandleDeletes handle(dupFd, &existing);
    EXPECT_EQ(handle.fd(), dupFd);
    // setFd is ignored: the handle keeps the number it was constructed with.
    handle.setFd(99);
    EXPECT_EQ(handle.fd(), dupFd);
    char buf[2];
    // Even close, flush and openFlags answer -1, where the weak handle succeeds. The casts give
    // the list a single element type.
    for (int r : {static_cast<int>(handle.read(buf, 1)), static_cast<int>(handle.write("x", 1)),
                  static_cast<int>(handle.lseek(0, SEEK_SET)), handle.close(), handle.flush(),
                  handle.openFlags(), static_cast<int>(handle.pread(buf, 1, 0))}) {
      EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(handle.size(), -1);
    EXPECT_FALSE(handle.atEof());
    EXPECT_EQ(errno, EFAULT);
    // The name is that of the existing handle passed to the constructor.
    EXPECT_EQ(handle.name(), "/f");
    EXPECT_TRUE(handle.isFaking());
  }
  EXPECT_TRUE(IsOpen(dupFd));  // not closed at destruction
  close(dupFd);
}

// A handle with chosen open flags and state, to pin the sharing rule.
class StubHandle : public HandleClientFile {
 public:
  // Only the open flags and state vary between cases; the other overrides return constants, so a
  // differing canShareFor result comes from these two values.
  StubHandle(int flags, int state) : flags_(flags), state_(state) {}
  ssize_t read(void*, size_t) override { return -1; }
  ssize_t write(const void*, size_t) override { return -1; }
  int64_t lseek(int64_t, int) override { return -1; }
  int close() override { return 0; }
  int flush() override { return 0; }
  int deferRead(int64_t, int64_t) override { return 0; }
  ssize_t completeDeferredRead(int, void*) override { return -1; }
  int deferredReadState() override { return 0; }
  int openFlags() override { return flags_; }
  int64_t size() override { return 0; }
  std::string name() override { return ""; }
  std::string errorText() override { return ""; }
  int stateFlags() override { return state_; }
  void setFd(int) override {}
  int fd() override { return -1; }
  bool atEof() override { return false; }

 private:
  int flags_, state_;
};

TEST(HandleClientFile, SharingRule) {
  // Read-only handles refuse O_WRONLY and O_RDWR but accept access mode 3, while a write-only
  // handle even accepts O_RDWR. O_DIRECTORY on either side prevents sharing, and on Linux
  // O_TMPFILE contains that bit.
  struct Case {
    int mine;
    int state;
    int wanted;
    bool shares;
  } cases[] = {
      {O_WRONLY, kStateInitial, O_RDONLY, true},   // a reader may share a writer
      {O_RDWR, kStateInitial, O_RDONLY, true},
      {O_RDONLY, kStateInitial, O_RDONLY, true},
      {O_RDONLY, kStateInitial, O_WRONLY, false},  // a writer may not share a reader
      {O_RDONLY, kStateInitial, O_RDWR, false},
      {O_WRONLY, kStateInitial, O_RDWR, true},
      {O_RDWR, kStateInitial, O_WRONLY | O_APPEND, true},
      {O_RDONLY, kStateInitial, 3, true},
      {O_RDWR, kStateInitial, O_RDONLY | O_DIRECTORY, false},
      {O_RDWR | O_DIRECTORY, kStateInitial, O_RDONLY, false},
      {O_RDWR, kStateInitial, O_RDWR | O_TMPFILE, false},
      {O_RDWR, kStateForeign, O_RDONLY, false},  // another process's file
      {O_RDWR, kStateOwn, O_RDONLY, true},
  };
  for (const auto& c : cases) {
    StubHandle handle(c.mine, c.state);
    EXPECT_EQ(handle.canShareFor(c.wanted), c.shares)
        << std::hex << c.mine << " state " << c.state << " new " << c.wanted;
  }
  StubHandle any(O_RDONLY, kStateInitial);
  // StubHandle does not override ownerPid, so this is the base class answer: the current process.
  EXPECT_EQ(any.ownerPid(), getpid());
}

}  // namespace
