#include "clientfs/LocalClientFile.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "clientfs/MemoryClientFile.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

class LocalClientFileTest : public ::testing::Test {
 protected:
  // Opens dir/name with `flags`, after writing `contents` when given.
  std::unique_ptr<LocalClientFile> Open(const std::string& name, int flags,
                                        const char* contents = nullptr) {
    std::string path = dir / name;
    if (contents) std::ofstream(path, std::ios::binary) << contents;
    int fd = ::open(path.c_str(), flags, 0644);
    EXPECT_GE(fd, 0) << path;
    return std::make_unique<LocalClientFile>(fd, path.c_str(), flags);
  }
  int64_t FileSize(const std::string& name) {
    struct stat st;
    EXPECT_EQ(stat((dir / name).c_str(), &st), 0);
    return st.st_size;
  }
  TempDir dir;
};

TEST_F(LocalClientFileTest, ReadsUntilEndOfFile) {
  auto f = Open("r", O_RDONLY, "0123456789");
  char buf[32];
  errno = 55;
  ASSERT_EQ(f->read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // Hitting the end after some bytes answers those bytes.
  ASSERT_EQ(f->read(buf, sizeof buf), 6);
  EXPECT_EQ(std::string(buf, 6), "456789");
  // At the end: 0, errno as it was, nothing counted.
  EXPECT_EQ(f->read(buf, sizeof buf), 0);
  EXPECT_EQ(errno, 55);
  EXPECT_EQ(f->transferred(), 10);
}

TEST_F(LocalClientFileTest, FailedReadCountsNothing) {
  auto f = Open("w", O_WRONLY | O_CREAT);
  char buf[4];
  testing::internal::CaptureStderr();
  EXPECT_EQ(f->read(buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ERROR: LocalClientFile::read - failed to read all the data"),
            std::string::npos);
  EXPECT_EQ(f->transferred(), 0);
}

TEST_F(LocalClientFileTest, ZeroByteWriteExtendsOnlyBeyondTheEnd) {
  auto f = Open("z", O_RDWR, "abc");
  // At the end or before it: nothing changes.
  ASSERT_EQ(f->lseek(1, SEEK_SET), 1);
  EXPECT_EQ(f->write("", 0), 0);
  EXPECT_EQ(FileSize("z"), 3);
  EXPECT_EQ(f->lseek(0, SEEK_CUR), 1);
  ASSERT_EQ(f->lseek(3, SEEK_SET), 3);
  EXPECT_EQ(f->write("", 0), 0);
  EXPECT_EQ(FileSize("z"), 3);
  // 100 bytes beyond the end: the file grows to the position.
  ASSERT_EQ(f->lseek(103, SEEK_SET), 103);
  EXPECT_EQ(f->write("", 0), 0);
  EXPECT_EQ(FileSize("z"), 103);
  EXPECT_EQ(f->lseek(0, SEEK_CUR), 103);
}

TEST_F(LocalClientFileTest, WritesAndPositionalTransfers) {
  auto f = Open("p", O_RDWR | O_CREAT);
  ASSERT_EQ(f->write("hello world", 11), 11);
  EXPECT_EQ(f->pwrite("W", 1, 6), 1);
  char buf[8] = {};
  EXPECT_EQ(f->pread(buf, 5, 6), 5);
  EXPECT_EQ(std::string(buf, 5), "World");
  EXPECT_EQ(f->lseek(0, SEEK_CUR), 11);  // positional calls leave the position
  EXPECT_EQ(f->pread(buf, 5, 100), 0);
  EXPECT_EQ(f->transferred(), 11 + 1 + 5);
  // size does not move the position.
  ASSERT_EQ(f->lseek(2, SEEK_SET), 2);
  EXPECT_EQ(f->size(), 11);
  EXPECT_EQ(f->lseek(0, SEEK_CUR), 2);
  EXPECT_TRUE(f->ftruncate(4));
  EXPECT_EQ(f->size(), 4);
  EXPECT_EQ(f->flush(), 0);
}

// An O_APPEND descriptor that shares the file writes at kAppendOffset:
// that offset went to the kernel as it was and the write failed with
// EINVAL. It writes at the current end, also one a truncation grew.
TEST_F(LocalClientFileTest, AppendOffsetWritesAtTheEnd) {
  auto f = Open("a", O_RDWR | O_CREAT, "abc");
  EXPECT_TRUE(f->ftruncate(5));
  EXPECT_EQ(f->pwrite("Z", 1, kAppendOffset), 1);
  EXPECT_EQ(f->size(), 6);
  char buf[8] = {};
  EXPECT_EQ(f->pread(buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), std::string("abc\0\0Z", 6));
}

TEST_F(LocalClientFileTest, AtEofFollowsTheLastReadOrWrite) {
  auto f = Open("e", O_RDWR, "abc");
  char buf[8];
  EXPECT_FALSE(f->atEof());
  ASSERT_EQ(f->read(buf, sizeof buf), 3);
  EXPECT_TRUE(f->atEof());
  // pread keeps the state of the last read or write.
  ASSERT_EQ(f->pread(buf, 1, 0), 1);
  EXPECT_TRUE(f->atEof());
  // A write at the end is not "end of file" for feof.
  ASSERT_EQ(f->write("d", 1), 1);
  EXPECT_FALSE(f->atEof());
  ASSERT_EQ(f->pread(buf, 1, 0), 1);
  EXPECT_FALSE(f->atEof());
}

TEST_F(LocalClientFileTest, DeferredReads) {
  auto f = Open("d", O_RDONLY, "0123456789");
  EXPECT_EQ(f->deferredReadState(), 1);
  int first = f->deferRead(2, 3);
  int second = f->deferRead(7, 2);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  char buf[8];
  ASSERT_EQ(f->completeDeferredRead(second, buf), 2);
  EXPECT_EQ(std::string(buf, 2), "78");
  ASSERT_EQ(f->completeDeferredRead(first, buf), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  EXPECT_EQ(f->lseek(0, SEEK_CUR), 5);  // left after the range read
  EXPECT_EQ(f->completeDeferredRead(first, buf), -1);  // each ticket once
  EXPECT_EQ(f->completeDeferredRead(99, buf), -1);
  EXPECT_EQ(f->deferRead(0, 1), 3);
}

TEST_F(LocalClientFileTest, ClosedFileRefusesEverything) {
  auto f = Open("c", O_RDWR, "abc");
  int fd = f->fd();
  const struct stat file = tavo::test::FileOf(fd);
  EXPECT_EQ(f->close(), 0);
  EXPECT_EQ(f->fd(), -1);
  EXPECT_FALSE(tavo::test::StillOpenOn(fd, file));  // the descriptor really is closed
  char buf[4];
  errno = 0;
  EXPECT_EQ(f->read(buf, 1), -1);
  EXPECT_EQ(f->write("x", 1), -1);
  EXPECT_EQ(f->lseek(0, SEEK_SET), -1);
  EXPECT_EQ(f->close(), -1);
  EXPECT_EQ(f->deferRead(0, 1), -1);
  EXPECT_EQ(f->deferredReadState(), -1);
  EXPECT_EQ(errno, 0);  // plain operations leave errno alone
  EXPECT_EQ(f->pread(buf, 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(f->pwrite("x", 1, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(LocalClientFileTest, CloseFailureWarnsAboveStandardStreams) {
  auto f = Open("c", O_RDONLY, "");
  testing::internal::CaptureStderr();  // first: it opens descriptors of its own
  ::close(f->fd());                    // someone else closed it
  EXPECT_EQ(f->close(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Warning: LocalClientFile - failed in close handle"), std::string::npos);
}

TEST_F(LocalClientFileTest, CopyFromUsesSendfile) {
  auto source = Open("src", O_RDONLY, "0123456789");
  auto target = Open("dst", O_RDWR | O_CREAT);
  // From an explicit offset: the source position does not move.
  EXPECT_EQ(target->copyFrom(source.get(), 4, 3, 0), 4);
  EXPECT_EQ(source->lseek(0, SEEK_CUR), 0);
  // From the source's position, for more than is left: all of it.
  ASSERT_EQ(source->lseek(8, SEEK_SET), 8);
  EXPECT_EQ(target->copyFrom(source.get(), 100, -1, -1), 2);
  EXPECT_EQ(source->lseek(0, SEEK_CUR), 10);
  std::ifstream in(dir / "dst");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "345689");

  MemoryClientFile other("/m", "data");
  struct Case {
    ClientFile* source;
    int64_t expectedPosition;
    int error;
  } cases[] = {
      {nullptr, -1, EINVAL},
      {&other, -1, EXDEV},
      {source.get(), 1, EOPNOTSUPP},  // this file is at 6, not 1
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(target->copyFrom(c.source, 1, 0, c.expectedPosition), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(LocalClientFileTest, InterfaceDefaults) {
  auto f = Open("x", O_RDWR, "abc");
  EXPECT_EQ(f->openFlags(), 0);
  EXPECT_FALSE(f->canShareFor(O_RDONLY));
  EXPECT_EQ(f->stateFlags(), kStateInitial);
  f->setState(kStateForeign);
  EXPECT_EQ(f->stateFlags(), kStateInitial);
  EXPECT_TRUE(f->setStatusFlags(O_NONBLOCK));
  EXPECT_EQ(f->sync(), 0);
  errno = 0;
  EXPECT_EQ(f->posix_fallocate(0, 10), EINVAL);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(f->flock(LOCK_EX), -1);
  EXPECT_EQ(f->name(), dir / "x");
  errno = 0;
  EXPECT_EQ(f->errorText(), "");
  errno = ENOENT;
  EXPECT_EQ(f->errorText(), strerror(ENOENT));
}

// The ClientFile defaults over a file that only has read, write and lseek.
class FlakySeekFile : public MemoryClientFile {
 public:
  using MemoryClientFile::MemoryClientFile;
  int64_t lseek(int64_t offset, int whence) override {
    if (failSeeksAfter_ >= 0 && failSeeksAfter_-- == 0) return errno = ESPIPE, -1;
    return MemoryClientFile::lseek(offset, whence);
  }
  int failSeeksAfter_ = -1;  // the n-th seek from now fails
};

TEST(ClientFileDefaults, PositionalTransferRestoresThePosition) {
  FlakySeekFile f("/m", "0123456789");
  ASSERT_EQ(f.lseek(4, SEEK_SET), 4);
  char buf[4];
  EXPECT_EQ(f.ClientFile::pread(buf, 3, 1), 3);
  EXPECT_EQ(std::string(buf, 3), "123");
  EXPECT_EQ(f.lseek(0, SEEK_CUR), 4);
  // Past the end: 0, position restored.
  EXPECT_EQ(f.ClientFile::pread(buf, 3, 50), 0);
  EXPECT_EQ(f.lseek(0, SEEK_CUR), 4);
  // An offset lseek refuses: -1, nothing read.
  int readsBefore = f.calls("read");
  EXPECT_EQ(f.ClientFile::pread(buf, 3, -7), -1);
  EXPECT_EQ(f.calls("read"), readsBefore);
  EXPECT_EQ(f.lseek(0, SEEK_CUR), 4);
  // A failed read keeps its errno and the position.
  f.failNextRead(EIO);
  EXPECT_EQ(f.ClientFile::pread(buf, 3, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(f.lseek(0, SEEK_CUR), 4);
  // The restore fails after the data was written: -1 all the same.
  f.failSeeksAfter_ = 2;  // save, seek, then the restore
  EXPECT_EQ(f.ClientFile::pwrite("AB", 2, 0), -1);
  EXPECT_EQ(f.contents().substr(0, 2), "AB");
  // The append offset writes at the end.
  EXPECT_EQ(f.ClientFile::pwrite("!", 1, kAppendOffset), 1);
  EXPECT_EQ(f.contents().back(), '!');
}

TEST(ClientFileDefaults, FixedAnswers) {
  MemoryClientFile f("/m");
  errno = 0;
  EXPECT_FALSE(f.ClientFile::ftruncate(1));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(f.ClientFile::posix_fallocate(0, 1), EINVAL);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(f.ClientFile::copyFrom(&f, 1, 0, -1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(f.ClientFile::flock(LOCK_SH), -1);
  EXPECT_EQ(f.NamedClientFile::stateFlags(), kStateInitial);
}

}  // namespace
