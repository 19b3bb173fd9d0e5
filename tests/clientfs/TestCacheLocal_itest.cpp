// Unmodified programs under preload on "testCacheLocal" with every cache
// disagreement a failure (TEST_FAIL_CACHE=1): copies, directories, a
// listing, a move, an archive, a python script and a removal run without
// one and leave byte-exact files; a second process finds what the first
// taught the cache; "user.lv.dircacheReset" clears it. Every run works in
// a fresh folder, so records other runs left in the shared store do not
// meet it.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class TestCacheLocalUnderPreload : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    RunCommand("mkdir -p " + (dir / "out") + " " + (dir / "src/sub"));
    WriteFileText(dir / "src/a", std::string(100000, 'a'));
    WriteFileText(dir / "src/sub/b", "bee");
  }
  // Output and status of a command line under preload; a disagreement
  // shows in the output and fails the call that found it.
  std::string Run(const std::string& command, int* status) {
    std::string env = "TEST_FAIL_CACHE=1 LD_PRELOAD='" + PreloadPath() +
                      "' TAVO_OPTIONS='+debugtest' ";
    return RunCommand("cd '" + dir.path() + "' && " + env + command + " 2>&1", status);
  }
  std::string Cloud(const std::string& name) { return "'testCacheLocal://?" + (dir / name) + "'"; }

  TempDir dir;
};

TEST_F(TestCacheLocalUnderPreload, ProgramsRunWithoutADisagreement) {
  WriteFileText(dir / "script.py", "import os\n"
                                    "p = 'testCacheLocal://?" + (dir / "py") + "'\n"
                                    "open(p, 'w').write('from python')\n"
                                    "print(open(p).read(), os.path.getsize(p))\n");
  const struct {
    const char* what;
    std::string command;
    const char* wantOut;  // null: not checked
  } steps[] = {
      {"cp -r", "cp -r src " + Cloud("tree"), ""},
      {"mkdir -p", "mkdir -p " + Cloud("deep/er/est"), ""},
      {"ls -l", "ls -l " + Cloud("tree"), nullptr},
      {"mv", "mv " + Cloud("tree/a") + " " + Cloud("tree/moved"), ""},
      {"tar cf", "tar --force-local -cf " + Cloud("t.tar") + " src", ""},
      {"tar xf", "tar --force-local -C out -xf " + Cloud("t.tar"), ""},
      {"python3", "python3 script.py", "from python 11\n"},
      {"second process", "stat -c %s " + Cloud("tree/moved"), "100000\n"},
      {"rm", "rm " + Cloud("tree/moved"), ""},
      {"dircacheReset", "setfattr -n user.lv.dircacheReset -v ALL " + Cloud("deep"), ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    int status = -1;
    std::string out = Run(step.command, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("cache"), std::string::npos) << out;
    if (step.wantOut) {
      EXPECT_EQ(out, step.wantOut);
    }
  }
  EXPECT_EQ(ReadFileText(dir / "out/src/a"), std::string(100000, 'a')) << "byte-exact through the archive";
  EXPECT_EQ(ReadFileText(dir / "out/src/sub/b"), "bee");
  EXPECT_EQ(RunCommand("test -e '" + (dir / "tree/moved") + "' || echo gone"), "gone\n");
  EXPECT_EQ(RunCommand("test -d '" + (dir / "deep/er/est") + "' && echo yes"), "yes\n");
}

}  // namespace
