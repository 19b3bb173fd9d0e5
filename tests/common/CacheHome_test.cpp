// Files in the cache home: the folder is made (ancestors first) or must be
// a private one, relative files go below it, and a path that failed once
// fails at once.
#include "common/CacheHome.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class CacheHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("XDG_CACHE_HOME");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    SetEnv("XDG_CACHE_HOME", (tmp / "xdg/deep").c_str(), 1);
    home = tmp / "xdg/deep/tavo";
    oldMask_ = umask(022);
    cache_home_detail::ForgetMemos();
  }
  void TearDown() override {
    umask(oldMask_);
    if (saved_) SetEnv("XDG_CACHE_HOME", saved_->c_str(), 1);
    else UnsetEnv("XDG_CACHE_HOME");
    cache_home_detail::ForgetMemos();
  }

  TempDir tmp;
  std::string home;

 private:
  std::optional<std::string> saved_;
  mode_t oldMask_ = 0;
};

TEST(FolderModeTest, ExecuteFollowsReadAndWrite) {
  const struct {
    mode_t file;
    mode_t folder;
  } cases[] = {{0644, 0755}, {0640, 0750}, {0600, 0700}, {0620, 0730}, {0, 0100}};
  for (const auto& c : cases) EXPECT_EQ(FolderModeFor(c.file), c.folder) << std::oct << c.file;
}

TEST_F(CacheHomeTest, MissingFoldersAreMadeWithTheFolderMode) {
  FILE* f = OpenForAppend("logs/app.log", 0644, 0);
  ASSERT_NE(f, nullptr) << strerror(errno);
  fputs("line\n", f);
  fclose(f);
  EXPECT_EQ(ReadFileText(home + "/logs/app.log"), "line\n");
  for (const std::string& folder : {tmp / "xdg", tmp / "xdg/deep", home, home + "/logs"}) {
    EXPECT_EQ(ModeOf(folder), 0755u) << folder;
  }
  EXPECT_EQ(ModeOf(home + "/logs/app.log"), 0644u);
  EXPECT_EQ(EnsureCacheHomeDir(0700), home + "/");

  FILE* r = OpenCacheFileForRead("logs/app.log");
  ASSERT_NE(r, nullptr);
  fclose(r);
  EXPECT_EQ(OpenCacheFileForRead("logs/missing"), nullptr);
}

TEST_F(CacheHomeTest, SharedOrForeignCacheHomeIsRefused) {
  ASSERT_EQ(mkdir((tmp / "xdg").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((tmp / "xdg/deep").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chmod(home.c_str(), 0777), 0);
  EXPECT_EQ(EnsureCacheHomeDir(0755), "");
  // The answer is kept for the same path.
  ASSERT_EQ(chmod(home.c_str(), 0700), 0);
  EXPECT_EQ(EnsureCacheHomeDir(0755), "");
  cache_home_detail::ForgetMemos();
  EXPECT_EQ(EnsureCacheHomeDir(0755), home + "/");

  if (geteuid() == 0) {
    ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
    cache_home_detail::ForgetMemos();
    EXPECT_EQ(EnsureCacheHomeDir(0755), "");
  }
  // A link in the cache home's place is no folder of ours either.
  ASSERT_EQ(rename(home.c_str(), (tmp / "elsewhere").c_str()), 0);
  ASSERT_EQ(symlink((tmp / "elsewhere").c_str(), home.c_str()), 0);
  cache_home_detail::ForgetMemos();
  EXPECT_EQ(EnsureCacheHomeDir(0755), "");
}

TEST_F(CacheHomeTest, FailedPathFailsAtOnceAndLinksAreNotFollowed) {
  std::string path = tmp / "later/x.log";
  EXPECT_EQ(OpenForAppend(path.c_str(), 0600, 0), nullptr);  // absolute: no folders made
  ASSERT_EQ(mkdir((tmp / "later").c_str(), 0700), 0);
  errno = 0;
  EXPECT_EQ(OpenForAppend(path.c_str(), 0600, 0), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Only the last failure is remembered.
  EXPECT_EQ(OpenForWrite((tmp / "nowhere/y").c_str(), 0600, 0), nullptr);
  FILE* now = OpenForAppend(path.c_str(), 0600, 0);
  ASSERT_NE(now, nullptr);
  fclose(now);

  std::string link = tmp / "link";
  ASSERT_EQ(symlink((tmp / "target").c_str(), link.c_str()), 0);
  errno = 0;
  EXPECT_EQ(OpenForUpdate(link.c_str(), 0600, 0), nullptr);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_NE(access((tmp / "target").c_str(), F_OK), 0);
  EXPECT_EQ(OpenInCacheHome(nullptr, O_RDONLY, 0, 0), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
