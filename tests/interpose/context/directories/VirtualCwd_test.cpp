#include "interpose/context/directories/VirtualCwd.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/ContextTestHost.h"
#include "tests/support/TestEnv.h"

namespace {

class VirtualCwdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((tmp_ / "d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp_ / "d/sub").c_str(), 0755), 0);
    std::ofstream(tmp_ / "d/file") << "x";
    savedName_ = program_invocation_short_name;
  }
  void TearDown() override { program_invocation_short_name = savedName_; }
  std::string Cloud(const std::string& name) { return "testLocal://?" + tmp_.path() + "/" + name; }
  std::string RealCwd() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? buf : "";
  }

  tavo::test::TempDir tmp_;
  ContextTestHost host_;
  VirtualCwd cwd_{host_};
  char* savedName_ = nullptr;
};

TEST_F(VirtualCwdTest, CloudDirectoryThenRelativeThenBackToLocal) {
  ASSERT_TRUE(cwd_.Chdir(Cloud("d").c_str(), false, false));
  auto state = cwd_.Snapshot();
  EXPECT_EQ(state->shownCwd, Cloud("d"));
  EXPECT_EQ(state->cloudCwd, Cloud("d"));
  EXPECT_EQ(cwd_.RouterSource().Read(), Cloud("d"));

  ASSERT_TRUE(cwd_.Chdir("sub", false, false));
  EXPECT_EQ(cwd_.Snapshot()->shownCwd, Cloud("d/sub"));
  EXPECT_EQ(cwd_.Snapshot()->cloudCwd, Cloud("d/sub"));
  // The earlier snapshot is unchanged: readers keep what they took.
  EXPECT_EQ(state->shownCwd, Cloud("d"));

  cwd_.RefreshCwd();
  state = cwd_.Snapshot();
  EXPECT_TRUE(state->cloudCwd.empty());
  EXPECT_TRUE(state->shownCwd.empty());
  EXPECT_EQ(state->localCwd, RealCwd() == "/" ? "" : RealCwd());
  EXPECT_EQ(cwd_.RouterSource().Read(), "");
}

TEST_F(VirtualCwdTest, Failures) {
  struct {
    std::string path;
    int error;
  } cases[] = {
      {Cloud("d/file"), ENOTDIR},
      {Cloud("d/none"), ENOENT},
      {tmp_.path(), ENODEV},  // a local directory: the real chdir decides
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_FALSE(cwd_.Chdir(c.path.c_str(), false, false)) << c.path;
    EXPECT_EQ(errno, c.error) << c.path;
    EXPECT_TRUE(cwd_.Snapshot()->cloudCwd.empty()) << c.path;
  }
  // A relative path that no back end claims is joined to the real
  // working directory and left to the real chdir.
  errno = 0;
  EXPECT_FALSE(cwd_.Chdir("dir", false, false));
  EXPECT_EQ(errno, ENODEV);
  EXPECT_EQ(cwd_.Snapshot()->localCwd, RealCwd() + "/dir");
}

TEST_F(VirtualCwdTest, VirtualRootAndItsForm) {
  ASSERT_TRUE(cwd_.Chdir("/tavo", false, false));
  EXPECT_EQ(cwd_.Snapshot()->shownCwd, "/tavo");
  EXPECT_EQ(cwd_.Snapshot()->cloudCwd, "/tavo");

  std::string rooted = "/tavo/testLocal/?" + tmp_.path() + "/d";
  ASSERT_TRUE(cwd_.Chdir(rooted.c_str(), false, false));
  EXPECT_EQ(cwd_.Snapshot()->shownCwd, rooted);
  EXPECT_EQ(cwd_.Snapshot()->cloudCwd, Cloud("d"));
}

TEST_F(VirtualCwdTest, GluedPathRecoveryExceptForBash) {
  std::string glued = RealCwd() + "/" + Cloud("d");
  ASSERT_TRUE(cwd_.Chdir(glued.c_str(), false, false));
  EXPECT_EQ(cwd_.Snapshot()->cloudCwd, Cloud("d"));

  cwd_.RefreshCwd();
  char bash[] = "bash";
  program_invocation_short_name = bash;
  errno = 0;
  EXPECT_FALSE(cwd_.Chdir(glued.c_str(), false, false));
  EXPECT_EQ(errno, ENODEV);
}

TEST_F(VirtualCwdTest, InheritedDirectory) {
  EXPECT_EQ(cwd_.ApplyInheritedCwd(nullptr), 0);
  EXPECT_EQ(cwd_.ApplyInheritedCwd(Cloud("d").c_str()), 1);
  EXPECT_EQ(cwd_.Snapshot()->cloudCwd, Cloud("d"));
  // Unset, without a cloud-root override: back to the real directory.
  EXPECT_EQ(cwd_.ApplyInheritedCwd(""), 0);
  EXPECT_TRUE(cwd_.Snapshot()->cloudCwd.empty());
}

// Path translation reads the directory on other threads while chdir
// changes it; a reader must never see freed or half-written text.
TEST_F(VirtualCwdTest, ReadersAndAChangerOnOtherThreads) {
  const std::string a = Cloud("d"), b = Cloud("d/sub");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      std::string seen = cwd_.RouterSource().Read();
      std::shared_ptr<const CwdState> state = cwd_.Snapshot();
      if (!seen.empty() && seen != a && seen != b) ++bad;
      if (state->shownCwd != state->cloudCwd) ++bad;
    }
  });
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(cwd_.Chdir((i % 2 ? a : b).c_str(), false, false));
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
