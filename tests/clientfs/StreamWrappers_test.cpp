#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <vector>

#include "clientfs/FakeHandles.h"
#include "clientfs/HandleTimes.h"
#include "clientfs/LocalClientFile.h"
#include "clientfs/MemoryClientFile.h"
#include "clientfs/SharedHandleClientFile.h"
#include "clientfs/UngetcHandleClientFile.h"
#include "tests/support/TestEnv.h"

namespace {

// A routed file as the context holds it: a FakeHandleClientFile over an
// in-memory back-end file.
struct Routed {
  explicit Routed(const char* contents, int flags = O_RDWR)
      : file(new MemoryClientFile("/bucket/key", contents, flags)),
        handle(std::make_shared<FakeHandleClientFile>(std::unique_ptr<ClientFile>(file), -1,
                                                      "/bucket/key", flags)) {}
  MemoryClientFile* file;  // owned by handle
  std::shared_ptr<FakeHandleClientFile> handle;
};

std::string Read(ClientFile& f, size_t n) {
  std::string out(n, '\0');
  ssize_t r = f.read(out.data(), n);
  out.resize(r < 0 ? 0 : static_cast<size_t>(r));
  return out;
}

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UngetcHandle, PushbackIsReadLastInFirstOut) {
  Routed r("0123456789");
  UngetcHandleClientFile u(r.handle);
  ASSERT_EQ(Read(u, 3), "012");
  u.pushBack('a');
  u.pushBack('b');
  EXPECT_EQ(Read(u, 1), "b");
  EXPECT_EQ(Read(u, 1), "a");
  EXPECT_EQ(Read(u, 2), "34");
  // Pushback and file data in one read.
  u.pushBack('x');
  EXPECT_EQ(Read(u, 3), "x56");
  char none;
  u.pushBack('y');
  EXPECT_EQ(u.read(&none, 0), 0);
  EXPECT_EQ(u.pushedBack(), 1u);
  // A failing read below pushback bytes loses nothing.
  r.file->failNextRead(EIO);
  errno = 9;
  EXPECT_EQ(Read(u, 4), "y");
  EXPECT_EQ(errno, 9);
  EXPECT_EQ(u.transferred(), 3 + 1 + 1 + 2 + 3 + 1);
  EXPECT_EQ(u.openFlags(), O_RDWR | kOpenMarkUngetc);
  EXPECT_EQ(u.wrapped(), r.handle.get());
  EXPECT_TRUE(u.isFaking());
}

TEST(UngetcHandle, SeekArithmetic) {
  struct Case {
    int64_t offset;
    int whence;
    int64_t result;
    size_t pushedAfter;
  } cases[] = {
      // Wrapped position 6, "cba" pushed back ("a" read first).
      {0, SEEK_CUR, 3, 3},   // reports three less than the wrapped position
      {2, SEEK_CUR, 5, 1},   // within the pushback: drops two
      {3, SEEK_CUR, 6, 0},   // exactly the pushback
      {4, SEEK_CUR, 7, 0},   // beyond it: wrapped moves by k - p
      {-1, SEEK_CUR, 2, 0},  // negative: behind the pushback
      {1, SEEK_SET, 1, 0},   // other whence: pushback emptied, forwarded
      {-2, SEEK_END, 8, 0},
  };
  // Reads six bytes, then pushes back "cba".
  auto prepare = [](UngetcHandleClientFile& u) {
    ASSERT_EQ(Read(u, 6), "012345");
    for (char c : {'c', 'b', 'a'}) u.pushBack(static_cast<unsigned char>(c));
  };
  for (const auto& c : cases) {
    Routed r("0123456789");
    UngetcHandleClientFile u(r.handle);
    prepare(u);
    EXPECT_EQ(u.lseek(c.offset, c.whence), c.result) << c.offset << " " << c.whence;
    EXPECT_EQ(u.pushedBack(), c.pushedAfter) << c.offset << " " << c.whence;
  }
  // Dropping within the pushback drops the most recent bytes first.
  Routed r("0123456789");
  UngetcHandleClientFile u(r.handle);
  prepare(u);
  ASSERT_EQ(u.lseek(1, SEEK_CUR), 4);
  EXPECT_EQ(Read(u, 3), "bc6");
}

TEST(UngetcHandle, PreadEmptiesThePushback) {
  Routed r("0123456789");
  UngetcHandleClientFile u(r.handle);
  ASSERT_EQ(Read(u, 4), "0123");
  u.pushBack('z');
  char buf[3];
  ASSERT_EQ(u.pread(buf, 3, 7), 3);
  EXPECT_EQ(std::string(buf, 3), "789");
  EXPECT_EQ(u.pushedBack(), 0u);
  EXPECT_EQ(u.lseek(0, SEEK_CUR), 3);  // where the pushback said the stream was
}

TEST(UngetcHandle, AtEofWaitsForThePushback) {
  Routed r("ab");
  UngetcHandleClientFile u(r.handle);
  ASSERT_EQ(Read(u, 5), "ab");
  EXPECT_TRUE(u.atEof());
  u.pushBack('b');
  EXPECT_FALSE(u.atEof());
  EXPECT_EQ(Read(u, 5), "b");
}

// Regression: the wrapper used to answer sync, cancelUpload, flock,
// recordLock and posix_fallocate itself, so fsync after fgets on a cloud
// stream reported success without reaching the file. Times the program
// sets must reach it too: a write file keeps them for its upload.
TEST(UngetcHandle, FileOperationsReachTheWrappedFile) {
  Routed r("data");
  UngetcHandleClientFile u(r.handle);
  r.file->setSyncResult(-1);
  EXPECT_EQ(u.sync(), -1);
  EXPECT_EQ(u.cancelUpload(), 0);
  EXPECT_EQ(u.flock(LOCK_EX), 0);
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  EXPECT_EQ(u.recordLock(F_SETLK, lock), 0);
  EXPECT_EQ(u.posix_fallocate(0, 100), 0);
  EXPECT_EQ(u.size(), 100);
  u.timesSet(981173106, 123456789);
  for (const char* op : {"sync", "cancelUpload", "flock", "recordLock", "posix_fallocate", "timesSet"})
    EXPECT_EQ(r.file->calls(op), 1) << op;
  EXPECT_EQ(u.flush(), 0);
  EXPECT_EQ(r.file->calls("flush"), 1);
}

class RecordingTimes : public HandleTimeSetter {
 public:
  struct Call {
    int fd;
    std::string path;
    struct timespec times[2];
  };
  int setTimes(int fd, const std::string& path, const struct timespec times[2]) override {
    calls.push_back({fd, path, {times[0], times[1]}});
    return 0;
  }
  std::vector<Call> calls;
};

class PendingTimesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetHandleTimeSetter(&times); }
  void TearDown() override { SetHandleTimeSetter(nullptr); }
  RecordingTimes times;
};

TEST_F(PendingTimesTest, WriteSettlesPendingTimes) {
  Routed r("");
  UngetcHandleClientFile u(r.handle);
  // Mode 1 (times set to now): the write itself did that.
  u.setPendingTimes(nullptr);
  ASSERT_EQ(u.write("ab", 2), 2);
  EXPECT_TRUE(times.calls.empty());
  // Mode 2 (explicit times): a later write leaves them at now, at once.
  struct timespec explicitTimes[2] = {{100, 0}, {200, 0}};
  u.setPendingTimes(explicitTimes);
  ASSERT_EQ(u.write("cd", 2), 2);
  ASSERT_EQ(times.calls.size(), 1u);
  EXPECT_EQ(times.calls[0].path, "/bucket/key");
  EXPECT_EQ(times.calls[0].fd, r.handle->fd());
  EXPECT_EQ(times.calls[0].times[0].tv_nsec, UTIME_NOW);
  EXPECT_EQ(times.calls[0].times[1].tv_nsec, UTIME_NOW);
  // Settled: close applies nothing more.
  EXPECT_EQ(u.close(), 0);
  EXPECT_EQ(times.calls.size(), 1u);
}

TEST_F(PendingTimesTest, CloseAppliesStoredTimes) {
  Routed r("x", O_RDONLY);
  UngetcHandleClientFile u(r.handle);
  struct timespec explicitTimes[2] = {{100, 5}, {0, UTIME_OMIT}};
  u.setPendingTimes(explicitTimes);
  ASSERT_EQ(u.write("y", 1), -1);  // a failed write leaves the times pending
  EXPECT_TRUE(times.calls.empty());

  struct stat st = {};
  st.st_atim = {1, 1};
  st.st_mtim = {2, 2};
  st.st_size = 77;
  EXPECT_EQ(u.adjustStat(&st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 100);  // the pending time
  EXPECT_EQ(st.st_atim.tv_nsec, 5);
  EXPECT_EQ(st.st_mtim.tv_sec, 2);  // UTIME_OMIT leaves it as it was
  EXPECT_EQ(st.st_size, 77);        // read-only: the size is not the wrapper's

  r.file->setCloseResult(-1);
  EXPECT_EQ(u.close(), -1);  // the wrapped close's answer
  ASSERT_EQ(times.calls.size(), 1u);
  EXPECT_EQ(times.calls[0].times[0].tv_sec, 100);
  EXPECT_EQ(times.calls[0].times[0].tv_nsec, 5);
  EXPECT_EQ(times.calls[0].times[1].tv_nsec, UTIME_OMIT);
}

TEST_F(PendingTimesTest, AdjustStatOfAWriter) {
  Routed r("12345");
  UngetcHandleClientFile u(r.handle);
  u.setPendingTimes(nullptr);
  struct stat st = {};
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  EXPECT_EQ(u.adjustStat(&st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_GE(st.st_mtim.tv_sec, before.tv_sec);  // UTIME_NOW reads as now
  EXPECT_GE(st.st_atim.tv_sec, before.tv_sec);
}

TEST(PendingTimes, LocalSetterAppliesStoredTimesAtClose) {
  tavo::test::TempDir dir;
  std::string path = dir / "f";
  int fd = open(path.c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  auto file = std::make_shared<LocalClientFile>(fd, path.c_str(), O_RDWR);
  UngetcHandleClientFile u(file);
  struct timespec explicitTimes[2] = {{1000000000, 0}, {1100000000, 7}};
  u.setPendingTimes(explicitTimes);
  EXPECT_EQ(u.close(), 0);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1100000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 7);
}

TEST(SharedHandle, ClonesHaveTheirOwnPositions) {
  Routed r("0123456789");
  ASSERT_EQ(Read(*r.handle, 2), "01");
  auto first = std::make_shared<SharedHandleClientFile>(r.handle);
  EXPECT_EQ(first->fd(), r.handle->fd());
  int cloneFd = dup(first->fd());
  auto clone = first->Clone(cloneFd, O_RDONLY);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(first->Clone(-1, O_RDONLY), nullptr);

  EXPECT_EQ(clone->lseek(0, SEEK_CUR), 0);  // a clone starts at 0
  EXPECT_EQ(Read(*clone, 3), "012");
  EXPECT_EQ(Read(*first, 3), "234");  // pass-through: the wrapped position
  EXPECT_EQ(Read(*clone, 2), "34");
  EXPECT_EQ(clone->lseek(-1, SEEK_END), 9);
  EXPECT_EQ(Read(*clone, 5), "9");
  EXPECT_TRUE(clone->atEof());
  EXPECT_EQ(clone->lseek(-20, SEEK_CUR), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(clone->lseek(3, 77), 10);  // unknown whence: unchanged
  EXPECT_EQ(clone->sharedFd(), cloneFd);
  EXPECT_EQ(clone->completeDeferredRead(1, nullptr), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(SharedHandle, LastCloseClosesTheFileAndAnswersForIt) {
  Routed r("abc");
  int fd = r.handle->fd();
  auto first = std::make_shared<SharedHandleClientFile>(r.handle);
  int cloneFd = dup(fd);
  auto clone = first->Clone(cloneFd, O_RDWR);
  // The FakeHandleClientFile handed its descriptor to the shared handle.
  r.handle.reset();
  EXPECT_TRUE(IsOpen(fd));

  EXPECT_EQ(first->close(), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(r.file->calls("close"), 0);  // still open through the clone
  EXPECT_EQ(first->close(), 0);          // a second close counts for nothing
  EXPECT_EQ(r.file->calls("close"), 0);
  EXPECT_EQ(Read(*clone, 3), "abc");

  // Regression: the last close used to answer 0 even when the file's close
  // failed (an upload that did not finish).
  r.file->setCloseResult(-1);
  EXPECT_EQ(clone->close(), -1);
  EXPECT_EQ(r.file->calls("close"), 1);
  EXPECT_FALSE(IsOpen(cloneFd));
}

TEST(SharedHandle, AppendClonesWriteAtTheEnd) {
  Routed r("head");
  auto first = std::make_shared<SharedHandleClientFile>(r.handle);
  auto appender = first->Clone(dup(first->fd()), O_WRONLY | O_APPEND);
  auto writer = first->Clone(dup(first->fd()), O_WRONLY);
  ASSERT_EQ(writer->write("HE", 2), 2);
  ASSERT_EQ(appender->write("-tail", 5), 5);
  EXPECT_EQ(appender->lseek(0, SEEK_CUR), 9);  // at the new size
  ASSERT_EQ(writer->write("A", 1), 1);         // its own position, 2
  ASSERT_EQ(appender->write("!", 1), 1);
  EXPECT_EQ(r.file->contents(), "HEAd-tail!");
  EXPECT_EQ(appender->lseek(0, SEEK_CUR), 10);
  EXPECT_FALSE(appender->atEof());
  for (auto* h : {first.get(), appender.get(), writer.get()}) EXPECT_EQ(h->close(), 0);
}

TEST(SharedHandle, AccessModeIsChecked) {
  Routed r("abc");
  auto first = std::make_shared<SharedHandleClientFile>(r.handle);
  auto reader = first->Clone(dup(first->fd()), O_RDONLY);
  auto writer = first->Clone(dup(first->fd()), O_WRONLY);
  char buf[2];
  errno = 0;
  EXPECT_FALSE(reader->ftruncate(0));
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(reader->write("x", 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(reader->pwrite("x", 1, 0), -1);
  EXPECT_EQ(reader->posix_fallocate(0, 10), EBADF);  // a failure for the program
  EXPECT_EQ(writer->read(buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(writer->pread(buf, 1, 0), -1);
  EXPECT_EQ(r.file->calls("ftruncate") + r.file->calls("posix_fallocate"), 0);
  EXPECT_TRUE(writer->ftruncate(1));
  EXPECT_EQ(writer->posix_fallocate(0, 4), 0);
  EXPECT_EQ(reader->pread(buf, 1, 0), 1);
  EXPECT_EQ(reader->size(), 4);
  for (auto* h : {first.get(), reader.get(), writer.get()}) EXPECT_EQ(h->close(), 0);
}

TEST(SharedHandle, ClonesKeepTheMarkBits) {
  Routed r("");
  auto u = std::make_shared<UngetcHandleClientFile>(r.handle);
  auto first = std::make_shared<SharedHandleClientFile>(u);
  EXPECT_EQ(first->openFlags(), O_RDWR | kOpenMarkUngetc);
  auto clone = first->Clone(dup(first->fd()), O_RDONLY);
  EXPECT_EQ(clone->openFlags(), O_RDONLY | kOpenMarkUngetc);
  EXPECT_TRUE(clone->isFaking());
  // Through the ungetc wrapper the FakeHandleClientFile still hands over
  // its descriptor.
  int fd = r.handle->fd();
  r.handle.reset();
  u.reset();
  EXPECT_TRUE(IsOpen(fd));
  EXPECT_EQ(first->close(), 0);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(clone->close(), 0);
}

}  // namespace
