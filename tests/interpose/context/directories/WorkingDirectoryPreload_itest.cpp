// A shell changes into a test-cloud folder and back under preload: the
// builtin cd reaches chdir, pwd and the glob see the cloud folder, and a
// change to a local folder ends the virtual working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

std::string Shell(const char* shell, const std::string& script) {
  return RunUnderPreload("cd /tmp &&", std::string(shell) + " -c '" + script + "' 2>&1");
}

TEST(WorkingDirectoryPreload, ShellsChangeIntoACloudFolderAndBack) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
  std::ofstream(tmp / "sub/inner") << "x";
  std::ofstream(tmp / "f1") << "x";
  const std::string uri = "testLocal://?" + tmp.path();
  const std::string back = "cd /usr && pwd && echo lib*";

  std::string bash = Shell("bash", "cd \"" + uri + "\" && pwd && echo * && cd sub && pwd && echo * && " + back);
  // bash keeps its own logical PWD and joins "sub" by text. It folds the
  // "//" after the scheme only when every folded prefix stats as a
  // directory, and "testLocal:" in a cloud folder is that folder's own
  // (missing) entry, not the scheme's root: the URI stays whole.
  std::string expected =
      uri + "\nf1 sub\n" + uri + "/sub\ninner\n/usr\n";
  EXPECT_EQ(bash.substr(0, expected.size()), expected) << bash;
  EXPECT_NE(bash.find("lib"), std::string::npos) << bash;

  // dash glues the URI to its own working directory ("/tmp/testLocal:/?...")
  // before chdir; the glued form is recovered, and getcwd (pwd -P) shows
  // the scheme as the shell wrote it.
  std::string sh = Shell("sh", "cd \"" + uri + "\" && pwd -P && echo * && cd /usr && pwd -P");
  EXPECT_EQ(sh, "testLocal:/?" + tmp.path() + "\nf1 sub\n/usr\n") << sh;
}

// A program started with __TAVO_PWD__ (as a parent in a cloud folder
// passes it on) starts in that folder.
TEST(WorkingDirectoryPreload, InheritedDirectory) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  std::ofstream(tmp / "only") << "x";
  const std::string uri = "testLocal://?" + tmp.path();
  EXPECT_EQ(RunUnderPreload("cd /tmp && __TAVO_PWD__=\"" + uri + "\"", "/bin/pwd"), uri + "\n");
  EXPECT_EQ(RunUnderPreload("cd /tmp && __TAVO_PWD__=\"" + uri + "\"", "ls"), "only\n");
}

}  // namespace
