// Tools that walk whole trees (du, find, ls -la, tar) give the same answers
// on a test-cloud tree under preload as on the folder behind it without.
// They walk with openat, fstatat and descriptors duplicated by fcntl, so a
// gap in any of those shows up here as a differing listing or an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

class TreeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    ASSERT_EQ(mkdir((tmp / "t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp / "t/sub").c_str(), 0750), 0);
    std::ofstream(tmp / "t/a") << "hello\n";
    std::ofstream(tmp / "t/sub/b") << std::string(10000, 'x');
  }
  std::string Uri(const std::string& rel) { return "'testLocal://?" + (tmp / rel) + "'"; }
  std::string Local(const std::string& rel) { return "'" + (tmp / rel) + "'"; }
  // The same command line on the cloud form and on the local folder, with
  // the folder's own prefix taken out of the output.
  void ExpectSame(const std::string& command, const std::string& after) {
    std::string cloud = RunUnderPreload("cd /tmp &&", command + " " + Uri("t") + after + " 2>&1");
    std::string local = RunCommand("cd /tmp && " + command + " " + Local("t") + after + " 2>&1");
    auto strip = [&](std::string s, const std::string& prefix) {
      for (size_t at; (at = s.find(prefix)) != std::string::npos;) s.erase(at, prefix.size());
      return s;
    };
    EXPECT_EQ(strip(cloud, "testLocal://?" + tmp.path()), strip(local, tmp.path())) << command << after;
  }
  TempDir tmp;
};

TEST_F(TreeTools, WalkersAgreeWithTheLocalFolder) {
  struct Case {
    const char* command;
    const char* after;  // what follows the tree's path
  } cases[] = {
      {"du -a", ""}, {"du -s", ""}, {"find", ""}, {"find", " -type f -size +1k"},
      {"ls -laR --time-style=+", ""},
  };
  for (const Case& c : cases) ExpectSame(c.command, c.after);
}

TEST_F(TreeTools, TarRoundTripsThroughTheTestCloud) {
  std::string archive = tmp / "t.tar";
  EXPECT_EQ(RunUnderPreload("cd /tmp &&", "tar cf '" + archive + "' -C " + Uri("") + " t"), "");
  EXPECT_EQ(RunCommand("tar tf '" + archive + "' | sort"), "t/\nt/a\nt/sub/\nt/sub/b\n");
  ASSERT_EQ(mkdir((tmp / "out").c_str(), 0755), 0);
  EXPECT_EQ(RunUnderPreload("cd /tmp &&", "tar xf '" + archive + "' -C " + Uri("out")), "");
  EXPECT_EQ(RunCommand("diff -r " + Local("t") + " " + Local("out/t") + " && echo same"), "same\n");
}

}  // namespace
