// The mount folder: its text from "staticpath" and TMPDIR, and the one
// setting per process that later requests cannot change.
#include "interpose/ptrace/MountFolder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

TEST(MountFolder, TextFromStaticPathAndTmpdir) {
  const std::string tail = "mount_qk_U_<uid>/mount_P_<pid>";
  struct Case {
    const char* staticPath;
    const char* tmpdir;
    std::string expected;
  } cases[] = {
      {"", nullptr, "/tmp/" + tail},
      {"", "/var/tmp", "/var/tmp/" + tail},
      {"", "", "/" + tail},
      {"/data/mnt", nullptr, "/data/mnt"},
      {"/data/mnt/+", nullptr, "/data/mnt/" + tail},
      {"/scratch", nullptr, "/scratch/" + tail},
      {"/scratch/", nullptr, "/scratch/" + tail},
      {"relative/x", "/var/tmp", "/var/tmp/" + tail},
      {"/", nullptr, "/tmp/" + tail},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MountFolderText(c.staticPath, c.tmpdir), c.expected) << c.staticPath;
  }
}

TEST(MountFolder, FirstSettingStaysAndAConflictIsReported) {
  ResetMountFolderForTest();
  SetMountAt("/tmp/mount_qk_U_<uid>/mount_P_<pid>/", 2703);
  const std::string first = "/tmp/mount_qk_U_" + std::to_string(getuid()) + "/mount_P_" +
                            std::to_string(getpid());
  EXPECT_EQ(MountFolderPath(), first);

  testing::internal::CaptureStderr();
  SetMountAt(first, 432);
  SetMountAt("", 432);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  SetMountAt("/tmp/elsewhere", 432);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            " SetMountAt will assert! Called from line 432\n to /tmp/elsewhere toMount " + first +
                "\n Not substituted!\n Not ForkedDispatcher!\n");
  EXPECT_EQ(MountFolderPath(), first);

  // Built from the template while a dispatcher is current (a fork child):
  // silently the inherited folder.
  SetDispatcherCurrentForTest(true);
  testing::internal::CaptureStderr();
  SetMountAt("/var/tmp/mount_P_<pid>", 2703);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  SetDispatcherCurrentForTest(false);
  EXPECT_EQ(MountFolderPath(), first);
  ResetMountFolderForTest();
}

}  // namespace
