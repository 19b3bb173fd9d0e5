// statvfs, statvfs64, statfs and pathconf of cloud paths and the virtual
// root, and fstatvfs and fstatfs of a cloud descriptor, over the in-memory
// stores. Pins two faults: a local path that does not exist used to get
// the cloud's figures (the virtual root's answer) instead of ENOENT, and
// statvfs, statfs and the descriptor forms told other figures than
// statvfs64 (fstatfs answered ENOSYS).
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <utility>

#include "tests/support/BackendFixture.h"

namespace {

class FileSystemQueries : public BackendTest {};

// statfs holds the figures of statvfs64 under its own names.
void ExpectSameFigures(const struct statfs& fs, const struct statvfs64& st) {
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
      // statvfs and statfs tell the same figures.
      struct statvfs vfs = {};
      ASSERT_EQ(Context().Statvfs(path, &vfs), 0);
      EXPECT_EQ(std::memcmp(&vfs, &st, offsetof(struct statvfs, __f_spare)), 0);
      struct statfs fs = {};
      ASSERT_EQ(Context().Statfs(path, &fs), 0);
      ExpectSameFigures(fs, st);
    }
  }
}

// A descriptor answers as the path its handle names, also for a file that
// is not stored yet.
TEST_F(FileSystemQueries, DescriptorsTellTheFiguresOfTheirPath) {
  Mem().Add("b/f", S_IFREG, 0644, 0, 0, "data");
  struct statvfs64 byPath = {};
  ASSERT_EQ(Context().Statvfs64("mem://b/f", &byPath), 0);
  for (const auto& [name, flags] : {std::pair{"mem://b/f", O_RDONLY}, {"mem://b/new", O_WRONLY | O_CREAT}}) {
    SCOPED_TRACE(name);
    auto handle = Context().wrap_open(name, flags, 0644, false);
    ASSERT_NE(handle, nullptr);
    struct statvfs64 vfs = {};
    ASSERT_EQ(Context().Fstatvfs64(handle->fd(), *handle, &vfs), 0);
    EXPECT_EQ(std::memcmp(&vfs, &byPath, offsetof(struct statvfs64, __f_spare)), 0);
    struct statfs fs = {};
    ASSERT_EQ(Context().Fstatfs(handle->fd(), *handle, &fs), 0);
    ExpectSameFigures(fs, byPath);
    int error = 0;
    EXPECT_TRUE(Context().CloseHandle(handle->fd(), AlternateFS::kCloseDescriptor, &error));
  }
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
