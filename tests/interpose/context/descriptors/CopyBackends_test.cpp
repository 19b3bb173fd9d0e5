// Whole-file copies over two in-memory object stores: a large whole copy
// between two objects of one store is one server-side copy; anything else
// is read and written. Also the faults this pins: a source that cannot be
// stat'ed was reported as EEXIST, and a destination that takes nothing
// kept the streamed copy looping.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "clientfs/MemoryClientFile.h"
#include "interpose/bodies/descriptors/CopyBodies.h"
#include "libc/RealFunctions.h"
#include "tests/support/BackendFixture.h"

using namespace tavo;

namespace {

constexpr size_t k20MiB = 20 << 20;

class CopyBackends : public BackendTest {
 protected:
  std::shared_ptr<HandleClientFile> Open(const char* path, int flags) {
    auto h = Context().wrap_open(path, flags, 0644, false);
    EXPECT_NE(h, nullptr) << path;
    return h;
  }
};

// cp's copy_file_range of a whole 20 MiB object: one copy on the store
// (cp's length used to be taken for a part of the file),
// the output shows the size, the input is at its end, and closing the
// output stores nothing over the copy. 1000 bytes of it are read and
// written instead.
TEST_F(CopyBackends, LargeWholeCopyRunsOnTheStore) {
  std::string data(k20MiB, 'x');
  data[k20MiB - 1] = 'y';
  Mem().Add("b/src", S_IFREG, 0644, 0, 0, data);
  auto in = Open("mem://b/src", O_RDONLY);
  auto out = Open("mem://b/dst", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_TRUE(in && out);
  // cp asks for SSIZE_MAX bytes.
  EXPECT_EQ(CopyFileRangeBody(&Context(), in->fd(), nullptr, out->fd(), nullptr, SSIZE_MAX, 0),
            ssize_t(k20MiB));
  EXPECT_EQ(Mem().copyFileCalls, 1);
  EXPECT_EQ(in->lseek(0, SEEK_CUR), int64_t(k20MiB));
  struct stat st;
  ASSERT_EQ(Context().Fstat(out->fd(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, off_t(k20MiB));
  EXPECT_TRUE(Context().CloseHandle(out->fd(), AlternateFS::kCloseDescriptor));
  EXPECT_EQ(Mem().nodes["b/dst"].data, data);

  auto part = Open("mem://b/part", O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_EQ(in->lseek(0, SEEK_SET), 0);
  EXPECT_EQ(CopyFileRangeBody(&Context(), in->fd(), nullptr, part->fd(), nullptr, 1000, 0), 1000);
  EXPECT_EQ(Mem().copyFileCalls, 1);
  EXPECT_TRUE(Context().CloseHandle(part->fd(), AlternateFS::kCloseDescriptor));
  EXPECT_EQ(Mem().nodes["b/part"].data, data.substr(0, 1000));
}

// No server copy for an input read partly (the copy starts at its
// position) or for two stores (EXDEV): both are read and written.
TEST_F(CopyBackends, PartlyReadOrCrossStoreInputIsStreamed) {
  std::string data(k20MiB + 12345, 'q');
  data[10] = 'Z';
  Mem().Add("b/src", S_IFREG, 0644, 0, 0, data);
  struct {
    const char* to;
    int64_t skip;
  } cases[] = {{"mem://b/rest", 10}, {"mem2://b/other", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto in = Open("mem://b/src", O_RDONLY);
    auto out = Open(c.to, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(in && out);
    ASSERT_EQ(in->lseek(c.skip, SEEK_SET), c.skip);
    EXPECT_EQ(SendfileBody(&Context(), out->fd(), in->fd(), nullptr, SIZE_MAX),
              ssize_t(data.size() - c.skip));
    EXPECT_TRUE(Context().CloseHandle(out->fd(), AlternateFS::kCloseDescriptor));
    EXPECT_TRUE(Context().CloseHandle(in->fd(), AlternateFS::kCloseDescriptor));
  }
  EXPECT_EQ(Mem().copyFileCalls, 0);
  EXPECT_EQ(Mem().nodes["b/rest"].data, data.substr(10));
  EXPECT_EQ(Mem2().nodes["b/other"].data, data);
}

// CopyWholeFile by paths: with fallback across stores it streams (and an
// unreadable source keeps the stat's errno); without fallback it refuses.
TEST_F(CopyBackends, PathCopiesAndTheirFailures) {
  std::string data(16384 * 3 + 5, 'k');
  Mem().Add("b/f", S_IFREG, 0640, 0, 0, data);
  EXPECT_EQ(Context().CopyWholeFile("mem://b/f", "mem2://b/g", true), int64_t(data.size()));
  EXPECT_EQ(Mem2().nodes["b/g"].data, data);
  EXPECT_EQ(Mem2().nodes["b/g"].mode, 0640u);

  errno = 0;
  EXPECT_EQ(Context().CopyWholeFile("mem://b/f", "mem2://b/h", false), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(Mem2().nodes.count("b/h"), 0u);

  Mem().statErrors["b/gone"] = EACCES;
  errno = 0;
  EXPECT_EQ(Context().CopyWholeFile("mem://b/gone", "mem2://b/i", true), -1);
  EXPECT_EQ(errno, EACCES);
}

// A file that takes nothing and reports no error.
class NoProgressFile : public MemoryClientFile {
 public:
  NoProgressFile() : MemoryClientFile("mem://b/stuck", "", O_WRONLY) {}
  ssize_t write(const void*, size_t) override { return 0; }
};

// Streaming copies exactly the asked length (not a multiple of the 16384-
// byte buffer), from the asked offset; a destination that takes nothing
// fails the copy with EIO instead of looping.
TEST_F(CopyBackends, StreamingLengthsOffsetsAndStalls) {
  std::string data(16384 * 2 + 100, 'a');
  for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 23);
  struct {
    int64_t length, offset;
    std::string expected;
  } cases[] = {
      {-1, -1, data},
      {16385, -1, data.substr(0, 16385)},
      {100, 16384 * 2, data.substr(16384 * 2, 100)},
      {0, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    MemoryClientFile from("mem://b/a", data, O_RDONLY);
    MemoryClientFile to("mem://b/b", "", O_WRONLY);
    EXPECT_EQ(Context().CopyByStreaming(&from, &to, c.length, c.offset, -1),
              int64_t(c.expected.size()));
    EXPECT_EQ(to.contents(), c.expected);
  }
  MemoryClientFile from("mem://b/a", data, O_RDONLY);
  NoProgressFile stuck;
  errno = 0;
  EXPECT_EQ(Context().CopyByStreaming(&from, &stuck, -1, -1, -1), -1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace

namespace {

// Two objects change places through b + ".swap"; a failing step puts back
// what the steps before it moved and keeps its error.
TEST_F(CopyBackends, SwapPathsExchangesOrUndoes) {
  Mem().Add("b/x", S_IFREG, 0644, 0, 0, "x");
  Mem().Add("b/y", S_IFREG, 0644, 0, 0, "y");
  ASSERT_EQ(Context().SwapPaths("mem://b/x", "mem://b/y"), 0);
  EXPECT_EQ(Mem().nodes["b/x"].data, "y");
  EXPECT_EQ(Mem().nodes["b/y"].data, "x");
  EXPECT_EQ(Mem().nodes.count("b/y.swap"), 0u);

  Mem().renameErrors["b/x"] = EACCES;  // the second step fails
  errno = 0;
  EXPECT_EQ(Context().SwapPaths("mem://b/x", "mem://b/y"), -1);
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(Mem().nodes["b/x"].data, "y");
  EXPECT_EQ(Mem().nodes["b/y"].data, "x");
  EXPECT_EQ(Mem().nodes.count("b/y.swap"), 0u);
}

}  // namespace
