#include "clientfs/FileAttrib.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/TestEnv.h"

namespace {

TEST(NFSFileAttrib, TypeAndModeFromStat) {
  struct Case {
    mode_t mode;
    uint32_t type;
    uint32_t expectedMode;
  } cases[] = {
      {S_IFREG | 0644, NFS_REG, S_IFREG | 0644},
      {S_IFDIR | 01777, NFS_DIR, S_IFDIR | 0777},  // the sticky bit is not carried
      {S_IFREG | 06755, NFS_REG, S_IFREG | 06755},
      {S_IFLNK | 0777, NFS_LNK, S_IFLNK | 0777},
      {S_IFBLK | 0660, NFS_BLK, S_IFBLK | 0660},
      {S_IFCHR | 0620, NFS_CHR, S_IFCHR | 0620},
      {S_IFIFO | 0600, NFS_NONE, 0600},
      {S_IFSOCK | 0755, NFS_NONE, 0755},
  };
  for (const auto& c : cases) {
    struct stat st = {};
    st.st_mode = c.mode;
    NFSFileAttrib a = NFSFileAttrib::FromStat(st);
    EXPECT_EQ(a.type, c.type) << std::oct << c.mode;
    EXPECT_EQ(a.mode, c.expectedMode) << std::oct << c.mode;
  }
}

TEST(NFSFileAttrib, FieldsOfASparseFile) {
  tavo::test::TempDir dir;
  std::string path = dir / "sparse";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  close(fd);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  NFSFileAttrib a = NFSFileAttrib::FromStat(st);
  EXPECT_EQ(a.size, 1u << 20);
  EXPECT_EQ(a.used, a.size);  // not blocks * 512
  EXPECT_EQ(a.fileid, st.st_ino);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.uid, st.st_uid);
  EXPECT_EQ(a.blocks, static_cast<uint32_t>(st.st_blocks));
  EXPECT_EQ(a.fsid, 0u);
  EXPECT_EQ(a.mtime.seconds, st.st_mtim.tv_sec);
  EXPECT_EQ(a.mtime.nanoseconds, static_cast<uint32_t>(st.st_mtim.tv_nsec));
}

TEST(NFSFileAttrib, DefaultDirectory) {
  NFSFileAttrib a = NFSFileAttrib::DefaultDirectory();
  EXPECT_EQ(a.type, NFS_DIR);
  EXPECT_EQ(a.mode, 0xdf4u);
  EXPECT_EQ(a.nlink, 0x7fffu);
  EXPECT_EQ(a.size, 0x10000000000ULL);
  EXPECT_EQ(a.used, 0u);
  EXPECT_EQ(a.fsid, 0x20100701u);
  EXPECT_EQ(a.atime.seconds, 0);
}

TEST(NFSSetAttrib, DefaultChangesNothing) {
  NFSSetAttrib s;
  EXPECT_EQ(s.mode, -1);
  EXPECT_EQ(s.uid, -1);
  EXPECT_EQ(s.gid, -1);
  EXPECT_EQ(s.size, -1);
  EXPECT_EQ(s.atimeSeconds, -1);
  EXPECT_EQ(s.mtimeSeconds, -1);
  EXPECT_EQ(s.atimeNanoseconds, 0u);
}

}  // namespace
