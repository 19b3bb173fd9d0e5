// Tools that walk whole trees (du, find, ls -la, tar) give the same answers
// on a test-cloud tree under preload as on the folder behind it without.
// They walk with openat, fstatat and descriptors duplicated by fcntl, so a
// gap in any of those shows up here as a differing listing or an error.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/context/UnderPreload.h"
#include "tests/support/TestEnv.h"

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

// GNU fts reopens ".." and compares its dev and inode with what it saw on
// the way down; a disagreement between stat and fstat stops find, du and
// rm -rf once the tree is about five levels deep.
TEST_F(TreeTools, DeepTreesAreWalkedAndRemovedWhole) {
  std::string path = "t/deep";
  for (int level = 0; level < 7; ++level) {
    ASSERT_EQ(mkdir((tmp / path).c_str(), 0755), 0);
    for (int i = 0; i < 20; ++i) std::ofstream(tmp / (path + "/f" + std::to_string(i))) << "x";
    path += "/d";
  }
  for (const char* tool : {"find", "du"}) ExpectSame(tool, "");
  for (const char* scheme : {"testLocal", "testMinLocal"}) {
    EXPECT_EQ(RunUnderPreload("", "python3 -c 'import os, sys\n"
                                  "for p in sys.argv[1:]:\n"
                                  "  fd = os.open(p, os.O_RDONLY | (os.O_DIRECTORY if p.endswith(\"d\") else 0))\n"
                                  "  a, b, c = os.fstat(fd), os.stat(p), os.lstat(p)\n"
                                  "  print(len({(s.st_dev, s.st_ino) for s in (a, b, c)}))' " +
                                  std::string("'") + scheme + "://?" + (tmp / "t/deep/d") + "' '" + scheme + "://?" +
                                  (tmp / "t/deep/f0") + "'"),
              "1\n1\n")
        << scheme;
  }
  EXPECT_EQ(RunUnderPreload("cd /tmp &&", "rm -rf " + Uri("t/deep") + " 2>&1; echo $?"), "0\n");
  struct stat st;
  EXPECT_NE(::stat((tmp / "t/deep").c_str(), &st), 0) << "rm -rf left part of the tree";
}

}  // namespace
