#include "interpose/context/ContextSettings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/GlobalOptions.h"
#include "tests/support/TestEnv.h"

namespace {

TEST(DownloadChunkSizeTest, TextTable) {
  const struct {
    const char* text;
    uint64_t mib;
  } cases[] = {
      {nullptr, 8}, {"abc", 8}, {"", 8},  {"0", 1},   {"1", 1},
      {"16", 16},   {"64", 16}, {"12", 12}, {"99999999999999999999999", 16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadChunkSizeFromText(c.text), c.mib << 20) << (c.text ? c.text : "unset");
  }
}

// The defaults the context relies on.
TEST(ContextDefaultsTest, SettingsRecord) {
  const GlobalOptions& d = DefaultGlobalOptions();
  EXPECT_EQ(d.uriMode, 3);
  EXPECT_EQ(d.cloud, 1);
  EXPECT_EQ(d.cloudRoot, "tavo");
  EXPECT_EQ(d.cloudRootOverMode, 0);
  EXPECT_EQ(d.closeKeepCache, 0);
  EXPECT_EQ(d.filePrefetch, 1);
  EXPECT_EQ(d.pipes, 1);
  EXPECT_EQ(d.copyAllPrograms, 0);
  EXPECT_EQ(d.lockPath, "/tmp/");
  EXPECT_EQ(d.cacheHome, "/tavodb/;/dev/shm/");
  EXPECT_EQ(d.attrCacheMs, 1000);
  EXPECT_EQ(d.hardlinkMode, 7);
  EXPECT_EQ(d.copyPrograms, "cp:mv:rename");
  EXPECT_EQ(d.asyncCloseSize, 268435456);
}

TEST(PrivateFolderTest, SharedOrForeignFoldersGiveWayToAPerUserFolder) {
  tavo::test::TempDir tmp;
  std::string own = tmp / "own";
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  EXPECT_EQ(PrivateFolderOr(own, "x"), own + "/");

  std::string shared = tmp / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  std::string perUser = shared + "/x-" + std::to_string(geteuid()) + "/";
  EXPECT_EQ(PrivateFolderOr(shared, "x"), perUser);
  struct stat st;
  ASSERT_EQ(lstat(perUser.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link is not a folder of ours, nor is a planted per-user name.
  std::string link = tmp / "link";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  EXPECT_EQ(PrivateFolderOr(link, "x"), link + "/x-" + std::to_string(geteuid()) + "/");
  std::string planted = shared + "/y-" + std::to_string(geteuid());
  ASSERT_EQ(symlink(own.c_str(), planted.c_str()), 0);
  EXPECT_EQ(PrivateFolderOr(shared, "y"), "");
}

TEST(PrivateFolderTest, FilesAreNotOpenedThroughLinks) {
  tavo::test::TempDir tmp;
  std::string target = tmp / "target";
  std::string link = tmp / "lock";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(OpenInPrivateFolder(link, O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access(target.c_str(), F_OK), 0);
  int fd = OpenInPrivateFolder(tmp / "plain", O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  close(fd);
}

}  // namespace
