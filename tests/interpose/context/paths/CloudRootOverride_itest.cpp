// The cloud-root override under preload: a local folder whose
// "user.lv.local_path" names a test-cloud folder serves that folder to
// ls, cat, cp, mkdir and rm, and to the programs they start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestEnv.h"

namespace {

using tavo::test::PreloadPath;
using tavo::test::ReadFileText;
using tavo::test::RunCommand;
using tavo::test::TempDir;
using tavo::test::WriteFileText;

class OverrideUnderPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = dir_ / "view";
    cloud_ = dir_ / "cloud/d";
    ASSERT_EQ(mkdir(view_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ / "cloud").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(cloud_.c_str(), 0755), 0);
    WriteFileText(cloud_ + "/f", "from the cloud\n");
    WriteFileText(view_ + "/local-only", "hidden\n");
    std::string value = "testLocal://?" + cloud_;
    ASSERT_EQ(setxattr(view_.c_str(), "user.lv.local_path", value.data(), value.size(), 0), 0);
  }
  // Runs `command` under preload with the override on; V names the folder.
  std::string Run(const std::string& command, int* status = nullptr) {
    return RunCommand("export V='" + view_ + "' TAVO_OPTIONS='+debugtest cloudrootover=" + view_ +
                          "' LD_PRELOAD=" + PreloadPath() + "; " + command + " 2>&1",
                      status);
  }
  TempDir dir_;
  std::string view_;
  std::string cloud_;
};

TEST_F(OverrideUnderPreload, ProgramsActOnTheCloudFolder) {
  EXPECT_EQ(Run("ls \"$V\""), "f\n");
  std::string listing = Run("ls -l \"$V/f\"");
  EXPECT_EQ(listing.substr(0, 1), "-") << listing;
  EXPECT_NE(listing.find(" 15 "), std::string::npos) << listing;
  EXPECT_EQ(Run("cat \"$V/f\""), "from the cloud\n");

  int status = -1;
  Run("cp \"$V/f\" \"$V/g\" && mkdir \"$V/sub\" && cp \"$V/f\" \"$V/sub/h\"", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFileText(cloud_ + "/g"), "from the cloud\n");
  EXPECT_EQ(ReadFileText(cloud_ + "/sub/h"), "from the cloud\n");
  EXPECT_NE(access((view_ + "/g").c_str(), F_OK), 0);

  Run("rm -r \"$V/sub\"", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(access((cloud_ + "/sub").c_str(), F_OK), 0);
}

// The shell is not served (it is on the unload list), yet the program it
// starts carries the options and finds the override again.
TEST_F(OverrideUnderPreload, StartedProgramKeepsTheOverride) {
  EXPECT_EQ(Run("sh -c 'cat \"$V/f\"'"), "from the cloud\n");
  EXPECT_EQ(Run("env ls \"$V\""), "f\n");
}

}  // namespace
