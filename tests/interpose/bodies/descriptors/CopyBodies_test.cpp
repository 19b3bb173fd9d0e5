// The buffered copy of sendfile, splice and copy_file_range when a
// descriptor of ours takes part: which offset or position moves, and by
// how much. The copy used to move an offset by the bytes read, so bytes
// that a full output did not take were skipped, and to take a partly read
// input for a whole file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "interpose/bodies/descriptors/CopyBodies.h"
#include "libc/RealFunctions.h"
#include "tests/support/ContextFixture.h"

using namespace tavo;
using namespace tavo::test;

namespace {

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

std::string Drain(int fd) {
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = real_read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  return got;
}

class CopyBodiesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : kernelFds_) real_close(fd);
  }
  // A pipe whose read end is returned in *readEnd; the write end is returned.
  int Pipe(int* readEnd, bool nonBlocking = false) {
    int p[2];
    EXPECT_EQ(pipe2(p, nonBlocking ? O_NONBLOCK : 0), 0);
    kernelFds_.push_back(p[0]);
    kernelFds_.push_back(p[1]);
    *readEnd = p[0];
    return p[1];
  }

  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
  std::vector<int> kernelFds_;
};

// Between two files of ours the copy is byte-exact whatever the length's
// relation to the 131072-byte buffer, and the output's position and size
// follow the bytes written.
TEST_F(CopyBodiesTest, CopiesBetweenOurFilesAtAnyLength) {
  for (size_t size : {size_t(0), size_t(1), size_t(131071), size_t(131072), size_t(2 * 131072 + 777)}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size);
    MemoryClientFile* outFile = nullptr;
    auto in = RegisterMemoryFile(*ctx, data, O_RDONLY);
    auto out = RegisterMemoryFile(*ctx, "", O_WRONLY, &outFile);
    EXPECT_EQ(CopyFileRangeBody(ctx.get(), in->fd(), nullptr, out->fd(), nullptr, SIZE_MAX, 0),
              ssize_t(size));
    EXPECT_EQ(outFile->contents(), data);
    EXPECT_EQ(in->lseek(0, SEEK_CUR), int64_t(size));
    EXPECT_EQ(out->lseek(0, SEEK_CUR), int64_t(size));
  }
}

// sendfile with an offset reads at the offset, advances it by what was
// sent and leaves the position alone; without one it starts at the
// position, so a partly read input is not sent whole.
TEST_F(CopyBodiesTest, SendfileOffsetAndPosition) {
  std::string data = Pattern(300000);
  auto in = RegisterMemoryFile(*ctx, data, O_RDONLY);
  int readEnd = -1;
  int sockets[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  kernelFds_.push_back(sockets[0]);
  kernelFds_.push_back(sockets[1]);

  off_t offset = 1000;
  ASSERT_EQ(SendfileBody(ctx.get(), sockets[0], in->fd(), &offset, 5000), 5000);
  EXPECT_EQ(offset, 6000);
  EXPECT_EQ(in->lseek(0, SEEK_CUR), 0);
  char got[5000];
  ASSERT_EQ(::recv(sockets[1], got, sizeof got, MSG_WAITALL), 5000);
  EXPECT_EQ(std::string(got, 5000), data.substr(1000, 5000));

  char first[10];
  ASSERT_EQ(in->read(first, 10), 10);
  int writeEnd = Pipe(&readEnd);
  ASSERT_EQ(SendfileBody(ctx.get(), writeEnd, in->fd(), nullptr, 20), 20);
  EXPECT_EQ(in->lseek(0, SEEK_CUR), 30);
  real_close(writeEnd);
  kernelFds_.erase(std::find(kernelFds_.begin(), kernelFds_.end(), writeEnd));
  EXPECT_EQ(Drain(readEnd), data.substr(10, 20));
}

// A failed read leaves the offset where it was and reports the error when
// nothing was copied.
TEST_F(CopyBodiesTest, FailedReadLeavesTheOffset) {
  MemoryClientFile* inFile = nullptr;
  auto in = RegisterMemoryFile(*ctx, Pattern(1000), O_RDONLY, &inFile);
  int readEnd = -1;
  int writeEnd = Pipe(&readEnd);
  inFile->failNextRead(EIO);
  off_t offset = 100;
  errno = 0;
  EXPECT_EQ(SendfileBody(ctx.get(), writeEnd, in->fd(), &offset, 500), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(offset, 100);
}

// A non-blocking pipe that takes only part of what was read: the count is
// what the pipe took, and the offset or position moves by that much only,
// so the next call sends the rest and nothing is lost.
TEST_F(CopyBodiesTest, ShortWriteIntoAFullPipeLosesNothing) {
  for (bool withOffset : {false, true}) {
    SCOPED_TRACE(withOffset);
    std::string data = Pattern(200000);
    auto in = RegisterMemoryFile(*ctx, data, O_RDONLY);
    int readEnd = -1;
    int writeEnd = Pipe(&readEnd, true);
    ASSERT_GE(real_fcntl(writeEnd, F_SETPIPE_SZ, 4096), 4096);
    int flags = real_fcntl(readEnd, F_GETFL);
    ASSERT_EQ(real_fcntl(readEnd, F_SETFL, flags | O_NONBLOCK), 0);
    off_t offset = 0;
    std::string received;
    for (int round = 0; round < 1000 && received.size() < data.size(); ++round) {
      ssize_t n = SendfileBody(ctx.get(), writeEnd, in->fd(), withOffset ? &offset : nullptr,
                               data.size() - received.size());
      if (n < 0) {
        ASSERT_EQ(errno, EAGAIN);
      } else {
        ASSERT_LT(size_t(n), data.size());  // the pipe is far smaller
      }
      received += Drain(readEnd);
      EXPECT_EQ(withOffset ? int64_t(offset) : in->lseek(0, SEEK_CUR), int64_t(received.size()));
    }
    EXPECT_EQ(received, data);
  }
}

// Neither descriptor ours: the real call with the caller's arguments.
TEST_F(CopyBodiesTest, KernelDescriptorsGoToTheRealCall) {
  int readEnd = -1;
  int writeEnd = Pipe(&readEnd);
  int otherRead = -1;
  int otherWrite = Pipe(&otherRead);
  ASSERT_EQ(real_write(writeEnd, "hello", 5), 5);
  EXPECT_EQ(SpliceBody(ctx.get(), readEnd, nullptr, otherWrite, nullptr, 5, 0), 5);
  char got[5];
  ASSERT_EQ(real_read(otherRead, got, 5), 5);
  EXPECT_EQ(std::string(got, 5), "hello");
}

}  // namespace
