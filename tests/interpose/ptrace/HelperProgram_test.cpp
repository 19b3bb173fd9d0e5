// Finding the spawn helper: the three places under the installation in
// order, an absolute name as the only candidate, and no relative candidate
// ever (it would run whatever the working directory holds).
#include "interpose/ptrace/HelperProgram.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

void MakeExecutable(const std::string& path) {
  std::ofstream(path) << "#!/bin/sh\n";
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(HelperProgram, SearchOrderAndOnlyAbsoluteCandidates) {
  char dir[] = "/tmp/helper_prgXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string root = dir;
  mkdir((root + "/bin").c_str(), 0755);
  mkdir((root + "/bin/internal").c_str(), 0755);
  mkdir((root + "/tools").c_str(), 0755);

  EXPECT_EQ(FindHelperProgram(root, "static_ptcs"), "");
  MakeExecutable(root + "/static_ptcs");
  EXPECT_EQ(FindHelperProgram(root, "static_ptcs"), root + "/static_ptcs");
  MakeExecutable(root + "/tools/static_ptcs");
  EXPECT_EQ(FindHelperProgram(root + "/", "static_ptcs"), root + "/tools/static_ptcs");
  MakeExecutable(root + "/bin/internal/static_ptcs");
  EXPECT_EQ(FindHelperProgram(root, "static_ptcs"), root + "/bin/internal/static_ptcs");
  EXPECT_EQ(FindHelperProgram("/nowhere", root + "/tools/static_ptcs"),
            root + "/tools/static_ptcs");
  EXPECT_EQ(FindHelperProgram(root, ""), "");

  // From inside the folder, relative folders would find it: they must not.
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir), 0);
  EXPECT_EQ(FindHelperProgram("", "static_ptcs"), "");
  EXPECT_EQ(FindHelperProgram("tools", "static_ptcs"), "");
  ASSERT_EQ(chdir(saved), 0);
  ASSERT_EQ(system(("rm -rf --one-file-system " + root).c_str()), 0);
}

TEST(HelperProgram, EnvWithoutDropsOnlyTheNamedVariable) {
  char a[] = "LD_PRELOAD=/x.so", b[] = "LD_PRELOADX=1", c[] = "HOME=/root";
  char* env[] = {a, b, c, nullptr};
  std::vector<char*> out;
  char* const* result = EnvWithout(out, env, "LD_PRELOAD");
  ASSERT_NE(result, env);
  EXPECT_STREQ(result[0], b);
  EXPECT_STREQ(result[1], c);
  EXPECT_EQ(result[2], nullptr);
  EXPECT_EQ(EnvWithout(out, env, "PATH"), env);  // nothing dropped: the same vector
}

}  // namespace
