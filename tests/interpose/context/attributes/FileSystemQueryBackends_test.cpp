// statvfs, statvfs64, statfs and pathconf of cloud paths and the virtual
// root over the in-memory stores. Pins one fault: a local path that does not exist
// used to get the cloud's figures (the virtual root's answer) instead of
// ENOENT.
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "tests/support/BackendFixture.h"

namespace {

class FileSystemQueries : public BackendTest {};

TEST_F(FileSystemQueries, Statvfs64ReportsTheCapacitySettings) {
  Mem().Add("b/f", S_IFREG, 0644);
  struct {
    int64_t capacity, free;
    uint64_t blocks, freeBlocks, freeFiles;
  } cases[] = {
      {int64_t(1) << 51, int64_t(1) << 50, 34359738368u, 17179869184u, 17179869184u},
      {int64_t(1) << 30, int64_t(1) << 20, 16384u, 16u, 8192u},
  };
  for (const auto& c : cases) {
    settings_.totalSpaceOverride = c.capacity;
    settings_.freeSpaceOverride = c.free;
    context_.reset();
    for (const char* path : {"mem://b/f", "/tavo"}) {
      SCOPED_TRACE(path);
      struct statvfs64 st = {};
      ASSERT_EQ(Context().Statvfs64(path, &st), 0);
      EXPECT_EQ(st.f_bsize, 65536u);
      EXPECT_EQ(st.f_frsize, 65536u);
      EXPECT_EQ(st.f_blocks, c.blocks);
      EXPECT_EQ(st.f_files, c.blocks);
      EXPECT_EQ(st.f_bfree, c.freeBlocks);
      EXPECT_EQ(st.f_bavail, c.freeBlocks);
      EXPECT_EQ(st.f_ffree, c.freeFiles);
      EXPECT_EQ(st.f_favail, c.freeFiles);
      EXPECT_EQ(st.f_namemax, std::string(path) == "/tavo" ? 0u : 255u);
      // statfs tells the same figures (it failed with ENOENT on cloud paths).
      struct statfs fs = {};
      ASSERT_EQ(Context().Statfs(path, &fs), 0);
      EXPECT_EQ(fs.f_type, NFS_SUPER_MAGIC);
      EXPECT_EQ(uint64_t(fs.f_bsize), st.f_bsize);
      EXPECT_EQ(uint64_t(fs.f_frsize), st.f_frsize);
      EXPECT_EQ(fs.f_blocks, st.f_blocks);
      EXPECT_EQ(fs.f_bfree, st.f_bfree);
      EXPECT_EQ(fs.f_bavail, st.f_bavail);
      EXPECT_EQ(fs.f_files, st.f_files);
      EXPECT_EQ(fs.f_ffree, st.f_ffree);
      EXPECT_EQ(uint64_t(fs.f_namelen), st.f_namemax);
    }
  }
}

TEST_F(FileSystemQueries, StatvfsReportsTheLargestCounts) {
  Mem().Add("b/f", S_IFREG, 0644);
  struct statvfs st = {};
  ASSERT_EQ(Context().Statvfs("mem://b/f", &st), 0);
  EXPECT_EQ(st.f_bsize, 65536u);
  EXPECT_EQ(st.f_blocks, 0xffffffffffffu);
  EXPECT_EQ(st.f_bfree, 0xffffffffffffu);
  EXPECT_EQ(st.f_files, ~0ul);
  EXPECT_EQ(st.f_favail, ~0ul);
  EXPECT_EQ(st.f_namemax, 255u);
}

TEST_F(FileSystemQueries, MissingLocalPathStaysMissing) {
  struct statvfs64 st64;
  struct statvfs st;
  errno = 0;
  EXPECT_EQ(Context().Statvfs64("/no/such/folder/here", &st64), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(Context().Statvfs("/no/such/folder/here", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  struct statfs fs;
  errno = 0;
  EXPECT_EQ(Context().Statfs("/no/such/folder/here", &fs), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileSystemQueries, PathconfAnswersNameAndPathLimitsOnly) {
  Mem().Add("b/f", S_IFREG, 0644);
  // A directory entry holds 255 bytes of name: a longer one could be made
  // and never listed.
  EXPECT_EQ(Context().Pathconf("mem://b/f", _PC_NAME_MAX), 255);
  EXPECT_EQ(Context().Pathconf("mem://b/f", _PC_PATH_MAX), 1024);
  errno = 1234;
  EXPECT_EQ(Context().Pathconf("mem://b/f", _PC_LINK_MAX), -1);
  EXPECT_EQ(errno, 1234);
}

}  // namespace
