// The mount's folder and checks, without mounting: the probe path, the
// mountinfo line that counts as a mount in place, the private folder
// forms, and the outcomes without the preload or without a server.
#include "interpose/ptrace/FuseMount.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/EnvMap.h"
#include "tests/support/TestEnv.h"

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) {
      setenv(name, value, 1);
      (void)SetEnvIfLoaded(name, value, 1);
    } else {
      unsetenv(name);
      UnsetEnvIfLoaded(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
      (void)SetEnvIfLoaded(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
      UnsetEnvIfLoaded(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(FuseMount, ProbePathIsTheFolderFollowedByItsParent) {
  EXPECT_EQ(MountProbePath("/tmp/mount_qk_U_1000/mount_P_4242"),
            "/tmp/mount_qk_U_1000/mount_P_4242/tmp/mount_qk_U_1000");
  EXPECT_EQ(MountProbePath("m"), "mm");
}

TEST(FuseMount, OnlyAZimraholdfsLineAtTheFolderCountsAsInPlace) {
  const std::string ours =
      "50 32 0:44 / /tmp/a\\040b/m rw,nosuid - fuse zimraholdfs rw,user_id=0,group_id=0\n";
  const std::string other = "51 32 0:45 / /tmp/m rw shared:1 - fuse.sshfs host:/ rw\n";
  const std::string tagged = "52 32 0:46 / /tmp/m rw shared:1 master:2 - fuse zimraholdfs rw\n";
  EXPECT_TRUE(MountinfoListsPassfs(other + ours, "/tmp/a b/m"));
  EXPECT_FALSE(MountinfoListsPassfs(other + ours, "/tmp/a b"));
  EXPECT_FALSE(MountinfoListsPassfs(other, "/tmp/m"));
  EXPECT_TRUE(MountinfoListsPassfs(tagged, "/tmp/m"));
  EXPECT_FALSE(MountinfoListsPassfs("garbage\n", "/tmp/m"));
}

TEST(FuseMount, FoldersAreMadePrivateAndOnlyPrivateOnesPass) {
  tavo::test::TempDir dir;
  const std::string m = dir / "mount_qk_U_0/mount_P_1";
  ASSERT_TRUE(CreateMountFolder(m));
  EXPECT_TRUE(CreateMountFolder(m));  // already there
  struct stat st {};
  ASSERT_EQ(stat((dir / "mount_qk_U_0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(MountLevelsPrivate(m, true));

  // A link in the folder's place, a folder others may write, one of
  // another owner, and a template parent that is not private.
  ASSERT_EQ(symlink(m.c_str(), (dir / "link").c_str()), 0);
  EXPECT_FALSE(IsPrivateFolder(dir / "link"));
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "open").c_str(), 0777), 0);
  EXPECT_FALSE(IsPrivateFolder(dir / "open"));
  ASSERT_EQ(mkdir((dir / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(chown((dir / "theirs").c_str(), getuid() + 1, getgid()), 0);
  EXPECT_FALSE(IsPrivateFolder(dir / "theirs"));
  ASSERT_EQ(chmod((dir / "mount_qk_U_0").c_str(), 0777), 0);
  EXPECT_FALSE(MountLevelsPrivate(m, true));
  EXPECT_FALSE(MountLevelsPrivate(m, false));

  testing::internal::CaptureStderr();
  EXPECT_FALSE(CreateMountFolder("/proc/none/x"));
  // The missing parent says so too.
  const std::string tail = " - paths in static executables will not be virtualised.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tavo] SPI ERROR: Could not create folder to host fusermount at /proc/none" + tail +
                "[tavo] SPI ERROR: Could not create folder to host fusermount at /proc/none/x" +
                tail);
}

TEST(FuseMount, NoPreloadOrNoServerMeansNotMounted) {
  tavo::test::TempDir dir;
  {
    ScopedEnv preload("LD_PRELOAD", nullptr);
    FuseMountLifetime mount(dir / "a");
    EXPECT_FALSE(mount.Mounted());
    EXPECT_EQ(access((dir / "a").c_str(), F_OK), 0);  // the folder was made
  }
  ScopedEnv preload("LD_PRELOAD", "/nonexistent/preload.so");
  ScopedEnv root("TAVO_BINPATH", (dir / "bin").c_str());  // no libexec/passfs there
  testing::internal::CaptureStderr();
  FuseMountLifetime mount(dir / "b");
  EXPECT_FALSE(mount.Mounted());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[tavo] SPI ERROR: Could not find fusermount utility in installation path "
            "libexec/passfs - paths in static executables will not be virtualised.\n");

  // A folder that is not private is refused before any server is looked for.
  ASSERT_EQ(mkdir((dir / "c").c_str(), 0700), 0);
  ASSERT_EQ(chmod((dir / "c").c_str(), 0757), 0);
  testing::internal::CaptureStderr();
  FuseMountLifetime refused(dir / "c");
  EXPECT_FALSE(refused.Mounted());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not create folder to host "
                                                        "fusermount at " + (dir / "c")),
            std::string::npos);
}

}  // namespace
