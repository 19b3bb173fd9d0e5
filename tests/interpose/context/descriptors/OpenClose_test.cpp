// The open, sharing and close back ends of a private context over the
// local-directory test cloud: what a second open of a path gets, what the
// kept-handle cache hands back, which errors an open reports, and what a
// close does with the handle and the kernel descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "clientfs/SharedHandleClientFile.h"
#include "clientfs/UngetcHandleClientFile.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

bool KernelFdOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

class OpenCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.closeKeepCache = keepTicks();
    ctx = MakeContext(settings, true);
    ASSERT_TRUE(ctx->EnableTestFileSystems(true));
    WriteFileText(dir / "data", "0123456789abcdef");
  }
  virtual int keepTicks() { return 0; }

  std::string Cloud(const std::string& name) { return "testLocal://?" + (dir / name); }
  std::shared_ptr<HandleClientFile> Open(const std::string& name, int flags, mode_t mode = 0644) {
    return ctx->wrap_open(Cloud(name).c_str(), flags, mode, false);
  }
  bool Close(int fd) {
    int error = 0;
    return ctx->CloseHandle(fd, AlternateFS::kCloseDescriptor, &error) && error == 0;
  }

  TempDir dir;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx;
};

TEST_F(OpenCloseTest, SecondOpenSharesTheObjectWithItsOwnPosition) {
  auto first = Open("data", O_RDONLY);
  ASSERT_NE(first, nullptr);
  int fd1 = first->fd();
  char buf[8] = {};
  ASSERT_EQ(ctx->LookupHandle(fd1)->read(buf, 4), 4);

  auto second = Open("data", O_RDONLY);
  ASSERT_NE(second, nullptr);
  int fd2 = second->fd();
  EXPECT_NE(fd1, fd2);
  // The first descriptor's handle now is the shared object over the file.
  auto sharedFirst = ctx->LookupHandle(fd1);
  EXPECT_NE(dynamic_cast<SharedHandleClientFile*>(sharedFirst.get()), nullptr);
  EXPECT_EQ(sharedFirst->read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "45");
  EXPECT_EQ(ctx->LookupHandle(fd2)->read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");

  // A third open clones again; closing the first two leaves it working.
  auto third = Open("data", O_RDONLY);
  ASSERT_NE(third, nullptr);
  int fd3 = third->fd();
  const struct stat thirdFile = FileOf(fd3);
  first.reset();
  second.reset();
  sharedFirst.reset();
  EXPECT_TRUE(Close(fd1));
  EXPECT_TRUE(Close(fd2));
  EXPECT_EQ(ctx->LookupHandle(fd3)->pread(buf, 4, 12), 4);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  third.reset();
  EXPECT_TRUE(Close(fd3));
  EXPECT_FALSE(StillOpenOn(fd3, thirdFile));
  EXPECT_EQ(ctx->LookupHandle(fd3), nullptr);
}

TEST_F(OpenCloseTest, WritingOpenSharesOnlyAWriter) {
  auto reader = Open("data", O_RDONLY);
  ASSERT_NE(reader, nullptr);
  auto writer = Open("data", O_WRONLY);
  ASSERT_NE(writer, nullptr);
  // A reader cannot serve a writer: a file object of its own.
  EXPECT_EQ(dynamic_cast<SharedHandleClientFile*>(writer.get()), nullptr);
  // A second writer shares the first, and its clone refuses reads.
  auto writer2 = Open("data", O_WRONLY | O_TRUNC);
  ASSERT_NE(writer2, nullptr);
  EXPECT_NE(dynamic_cast<SharedHandleClientFile*>(writer2.get()), nullptr);
  char c;
  errno = 0;
  EXPECT_EQ(writer2->read(&c, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(ReadFileText(dir / "data"), "");  // the sharing open truncated the common object
}

// An exclusive create of a path this process had open used to return a
// shared descriptor on the existing file instead of failing.
TEST_F(OpenCloseTest, ExclusiveCreateOfAnOpenPathFails) {
  auto h = Open("new", O_RDWR | O_CREAT);
  ASSERT_NE(h, nullptr);
  errno = 0;
  EXPECT_EQ(Open("new", O_RDWR | O_CREAT | O_EXCL), nullptr);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(Open("data", O_WRONLY | O_CREAT | O_EXCL), nullptr);  // exists, not open here
  EXPECT_EQ(errno, EEXIST);
  EXPECT_NE(Open("fresh", O_WRONLY | O_CREAT | O_EXCL), nullptr);
}

TEST_F(OpenCloseTest, OpenErrors) {
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "data").c_str(), (dir / "link").c_str()), 0);
  const struct {
    const char* name;
    int flags;
    int error;
  } cases[] = {
      {"missing", O_RDONLY, ENOENT},
      {"data", O_RDONLY | __O_TMPFILE, EOPNOTSUPP},
      {"sub/", O_WRONLY, EISDIR},
      // The back end finds a directory where a file is to be written.
      {"sub", O_WRONLY, EINVAL},
      {"sub", O_RDWR | O_CREAT, EINVAL},
      {"link", O_RDONLY | O_NOFOLLOW, ELOOP},
      {"link", O_RDONLY | O_NOFOLLOW | O_DIRECTORY, ENOTDIR},
      {"data/x", O_RDONLY, ENOTDIR},
      // cp asks whether its target is a directory this way.
      {"data", O_RDONLY | O_DIRECTORY, ENOTDIR},
      {"data", O_PATH | O_DIRECTORY, ENOTDIR},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(Open(c.name, c.flags), nullptr) << c.name << " " << c.flags;
    EXPECT_EQ(errno, c.error) << c.name << " " << c.flags;
  }
  // Access mode 3 is read-write; a read-only open keeps no O_SYNC.
  auto rw = Open("data", 3);
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(ctx->HandleRecordOf(rw.get()).openFlags & O_ACCMODE, O_RDWR);
  auto ro = Open("data", O_RDONLY | O_SYNC);
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ctx->HandleRecordOf(ro.get()).openFlags & O_SYNC, 0);
}

TEST_F(OpenCloseTest, CloseOfADuplicateKeepsTheHandle) {
  auto h = Open("data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  int own = h->fd();
  const struct stat file = FileOf(own);
  int dup = ::dup(own);
  ASSERT_TRUE(ctx->InstallHandle(dup, h));
  EXPECT_TRUE(Close(dup));
  EXPECT_FALSE(StillOpenOn(dup, file));
  char c;
  EXPECT_EQ(ctx->LookupHandle(own)->read(&c, 1), 1);

  // The handle's own number stays allocated (close-on-exec) while a
  // duplicate is open; the last close closes the handle.
  int dup2 = ::dup(own);
  ASSERT_TRUE(ctx->InstallHandle(dup2, h));
  EXPECT_TRUE(Close(own));
  EXPECT_TRUE(KernelFdOpen(own));
  EXPECT_EQ(fcntl(own, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  h.reset();
  EXPECT_TRUE(Close(dup2));
  EXPECT_FALSE(StillOpenOn(own, file));
  EXPECT_FALSE(ctx->CloseHandle(dup2, AlternateFS::kCloseDescriptor));  // not ours any more
}

TEST_F(OpenCloseTest, RenameDeferredDeleteRunsAtTheLastClose) {
  auto h = Open("data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  h.reset();
  {
    RegistryWriteScope scope(ctx->OpenPaths());
    ctx->OpenPaths().setDeleteAfterClose(Cloud("data"), true);
  }
  EXPECT_EQ(access((dir / "data").c_str(), F_OK), 0);
  EXPECT_TRUE(Close(fd));
  EXPECT_NE(access((dir / "data").c_str(), F_OK), 0);
}

// A forked child that closes an inherited descriptor must not close the
// kernel descriptor a second time after fclose or dup2 closed it, and
// leaves the parent's handle alone.
TEST_F(OpenCloseTest, InheritedDescriptorIsOnlyForgotten) {
  auto h = Open("data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  pid_t child = fork();
  if (child == 0) {
    // The number was reused meanwhile (as after the C library's fclose):
    // closing the inherited handle in stream mode must leave it open.
    int spare = open("/dev/null", O_RDONLY);
    bool ok = ctx->CloseHandle(fd, AlternateFS::kCloseStream) && KernelFdOpen(fd) &&
              ctx->LookupHandle(fd) == nullptr && spare >= 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  char c;
  EXPECT_EQ(ctx->LookupHandle(fd)->read(&c, 1), 1);  // the parent's handle is untouched
}

// The final close used to report success although the file could not be
// stored.
TEST_F(OpenCloseTest, FailedFinalCloseReportsEio) {
  MemoryClientFile* file = nullptr;
  auto h = RegisterMemoryFile(*ctx, "", O_WRONLY, &file);
  file->setCloseResult(-1);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  h.reset();
  int error = 0;
  EXPECT_TRUE(ctx->CloseHandle(fd, AlternateFS::kCloseDescriptor, &error));
  EXPECT_EQ(error, EIO);
}

// fsync and ftruncate used to act on the stream wrapper only, reporting
// success without reaching the file, or failing.
TEST_F(OpenCloseTest, SizeAndSyncReachTheFileBehindWrappers) {
  MemoryClientFile* raw = nullptr;
  auto h = RegisterMemoryFile(*ctx, "0123456789", O_RDWR, &raw);
  ASSERT_NE(h, nullptr);
  auto wrapped = std::make_shared<UngetcHandleClientFile>(h);
  ASSERT_TRUE(ctx->ReplaceHandle(h, wrapped));
  auto found = ctx->LookupHandle(h->fd());
  EXPECT_EQ(found.get(), wrapped.get());
  EXPECT_EQ(AlternateFS::UnderlyingFile(found.get()), raw);
  EXPECT_EQ(ctx->SyncHandle(found), 0);
  EXPECT_EQ(raw->calls("sync"), 1);
  raw->setSyncResult(-1);
  EXPECT_EQ(ctx->SyncHandle(found), -1);
  EXPECT_EQ(ctx->FtruncateHandle(found, 4), 0);
  EXPECT_EQ(raw->contents(), "0123");
  errno = 0;
  EXPECT_EQ(ctx->FtruncateHandle(found, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ctx->FallocateHandle(found, -1, 10), EINVAL);
  EXPECT_EQ(ctx->FallocateHandle(found, 0, 0), EINVAL);
  EXPECT_EQ(ctx->FallocateHandle(found, 0, 8), 0);
  EXPECT_EQ(raw->size(), 8);
}

TEST_F(OpenCloseTest, TruncateOfAnOpenPathGoesThroughTheOpenFile) {
  auto h = Open("data", O_RDWR);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(ctx->Truncate(Cloud("data").c_str(), 3), 0);
  EXPECT_EQ(h->size(), 3);
  errno = 0;
  EXPECT_EQ(ctx->Truncate(Cloud("data").c_str(), -1), -1);
  EXPECT_EQ(errno, EINVAL);
  h.reset();
  EXPECT_EQ(ctx->Truncate(Cloud("data").c_str(), 1), 0);  // none open: the back end
  EXPECT_EQ(ReadFileText(dir / "data"), "0");
}

class KeptHandleTest : public OpenCloseTest {
 protected:
  int keepTicks() override { return 10; }
};

TEST_F(KeptHandleTest, ReadOnlyReopenGetsTheClosedDescriptorBack) {
  auto h = Open("data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  char buf[4];
  ASSERT_EQ(h->read(buf, 4), 4);
  HandleClientFile* object = h.get();
  h.reset();
  EXPECT_TRUE(Close(fd));
  EXPECT_EQ(ctx->KeptCount(), 1u);
  EXPECT_EQ(ctx->LookupHandle(fd), nullptr);
  // Parked, the number stays open for the handle, out of programs exec starts.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);

  auto again = Open("data", O_RDONLY);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->fd(), fd);
  EXPECT_EQ(again.get(), object);
  EXPECT_EQ(again->read(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "01");  // from the start again
  EXPECT_EQ(ctx->KeptCount(), 0u);
  EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "reopened without O_CLOEXEC, a child after exec has it";

  again.reset();
  EXPECT_TRUE(Close(fd));
  auto closing = Open("data", O_RDONLY | O_CLOEXEC);
  ASSERT_NE(closing, nullptr);
  EXPECT_EQ(closing->fd(), fd);
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  closing.reset();

  again.reset();
  EXPECT_TRUE(Close(fd));
  EXPECT_EQ(ctx->KeptCount(), 1u);
  auto writer = Open("data", O_WRONLY);
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(ctx->KeptCount(), 0u);  // a writing open closes the kept reader
}

TEST_F(KeptHandleTest, KeptHandleExpiresAfterItsTicks) {
  auto h = Open("data", O_RDONLY);
  ASSERT_NE(h, nullptr);
  int fd = h->fd();
  h.reset();
  EXPECT_TRUE(Close(fd));
  ASSERT_EQ(ctx->KeptCount(), 1u);
  // Tick by hand: the timer thread ticks too, which only brings expiry
  // closer.
  for (int i = 0; i < 10 && ctx->KeptCount(); ++i) ctx->ExpireTicks();
  EXPECT_EQ(ctx->KeptCount(), 0u);
}

}  // namespace
