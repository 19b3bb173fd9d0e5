// Programs started from an intercepted process (fixtures/exec_prog.c and
// shell scripts under preload on the test cloud): they stay intercepted,
// see the cloud working directory, and use the cloud descriptors they were
// given, whether started by exec, fork, vfork or posix_spawn.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

constexpr char kLines[] = "one\ntwo\nthree\n";

class ExecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    WriteFileText(dir / "a", kLines);
  }
  std::string Cloud(const std::string& name) { return "testLocal://?" + (dir / name); }
  // The programs keep their descriptor records in a store of this test
  // process: in the user's shared store, the other tests' programs,
  // running alongside, sweep and rewrite records by pid.
  std::string Preloaded(const std::string& command, int* status) {
    return RunCommand("LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest cachehome=" +
                          ProcessStoreFolder() + "/' " + command + " 2>&1",
                      status);
  }
  std::string Prog(const std::string& scenario, int* status) {
    return Preloaded(FixturePath("exec_prog") + " " + scenario + " '" + dir.path() + "'", status);
  }

  TempDir dir;
};

TEST_F(ExecTest, ScriptInACloudFolderBehavesAsInALocalOne) {
  const std::string script =
      "ls\n"
      "cat a | wc -c\n"
      "/usr/bin/python3 -c 'print(len(open(\"a\").read().split()))'\n"
      "cp a b\n"
      "echo x >> log\n"
      "exec 3< a; cat <&3\n"
      "sort < a > out\n";
  TempDir local;
  WriteFileText(local / "a", kLines);
  WriteFileText(dir / "script.sh", script);
  int status = -1;
  std::string expected =
      RunCommand("cd '" + local.path() + "' && sh '" + (dir / "script.sh") + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << expected;
  std::string got = Preloaded(
      "sh -c \"cd '" + Cloud("") + "' && pwd && sh '" + (dir / "script.sh") + "'\"", &status);
  EXPECT_EQ(status, 0) << got;
  // pwd names the cloud folder; the listing also shows the script.
  size_t eol = got.find('\n');
  ASSERT_NE(eol, std::string::npos) << got;
  EXPECT_NE(got.substr(0, eol).find(dir.path()), std::string::npos) << got;
  std::string rest = got.substr(eol + 1);
  EXPECT_EQ(rest, "a\nscript.sh\n" + expected.substr(2)) << got;
  EXPECT_EQ(ReadFileText(dir / "b"), kLines);
  EXPECT_EQ(ReadFileText(dir / "log"), "x\n");
  EXPECT_EQ(ReadFileText(dir / "out"), "one\nthree\ntwo\n");
}

// bash saves a number it finds open before it redirects onto it. The
// test cloud's real file sat at such a low number: bash replaced it with
// dup2, and the last close closed it again ("failed in close handle",
// "Input/output error").
TEST_F(ExecTest, BashRedirectionOfACloudFileClosesEachNumberOnce) {
  int status = -1;
  // Numbers the test runner left open are closed first, so the file's
  // descriptor lands at 3 as it does in an interactive shell.
  std::string out = Preloaded("bash -c \"exec 3<&- 4<&- 5<&- 6<&-; exec 3< '" + Cloud("a") +
                                  "'; cat <&3; exec 3<&-; echo closed $?\"",
                              &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::string(kLines) + "closed 0\n");
}

// Garbage in the middle pages of the shared store aborted every cloud
// command (the engine's assertion) until the file was deleted. The next
// cloud command (here one that hands a cloud descriptor to a program,
// which records it in the store) moves it aside, says so once and works;
// a local command never notices.
TEST_F(ExecTest, ADamagedSharedStoreIsRebuiltByTheNextCloudCommand) {
  TempDir cache;
  const std::string options = "TAVO_OPTIONS='+debugtest cachehome=" + cache.path() + "/' ";
  const std::string cloud = "sh -c \"exec 3< '" + Cloud("a") + "'; /bin/true\"";
  int status = -1;
  std::string out = RunCommand("LD_PRELOAD='" + PreloadPath() + "' " + options + cloud + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  std::string persist;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(cache.path()))
    if (entry.path().filename() == "mdbx.dat") persist = entry.path().parent_path();
  ASSERT_FALSE(persist.empty()) << "the cloud command made no store";
  sptest::DamagedStore(persist, 1);

  out = RunCommand("LD_PRELOAD='" + PreloadPath() + "' " + options + "cat '" + (dir / "a") + "' 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, kLines);
  out = RunCommand("LD_PRELOAD='" + PreloadPath() + "' " + options + cloud + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string data = persist + "/mdbx.dat";
  const std::string message =
      "tavo: the shared store " + data + " is damaged; moved to " + data + ".damaged and started empty\n";
  EXPECT_NE(out.find(message), std::string::npos) << out;
  out = RunCommand("LD_PRELOAD='" + PreloadPath() + "' " + options + cloud + " 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "");  // the fresh store is kept
}

// The shell writes "first" to the redirected cloud file, then execs a
// shell that writes "second" to the descriptor it inherited: the adoption
// must neither truncate the file nor start writing at 0.
TEST_F(ExecTest, ExecKeepsWritingToTheRedirectedCloudFile) {
  int status = -1;
  std::string out = Preloaded(
      "sh -c 'sh -c \"echo first; exec sh -c \\\"echo second\\\"\" > \"" + Cloud("out") + "\"'",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(ReadFileText(dir / "out"), "first\nsecond\n");
}

TEST_F(ExecTest, PythonSubprocessReadsACloudStandardInput) {
  WriteFileText(dir / "c", "other file\n");
  std::string program = "import subprocess\n"
                        "f = open('" + Cloud("a") + "')\n"
                        "g = open('" + Cloud("c") + "')\n"
                        "subprocess.run(['cat'], stdin=f, check=True)\n"
                        "print(g.read(), end='')\n";
  WriteFileText(dir / "sub.py", program);
  int status = -1;
  std::string out = Preloaded("/usr/bin/python3 '" + (dir / "sub.py") + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::string(kLines) + "other file\n");
}

TEST_F(ExecTest, ProcessCreationScenarios) {
  const struct {
    const char* scenario;
    const char* output;
  } cases[] = {
      {"vforkenv", "value=before\n"},
      {"vforkexit", ""},
      {"spawn", kLines},
      {"vforkcloserange", kLines},
      {"forkcloserange", kLines},
      {"failedexec", ""},
      {"badinput", ""},
      // execle passes its environment as it is (the options are carried
      // over for every started program); execve also keeps the preload.
      {"execle", "preload= options=+debugtest\n"},
      {"execve", "preload=set options=+debugtest\n"},
  };
  const std::string store = " cachehome=" + ProcessStoreFolder() + "/";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    int status = -1;
    std::string out = Prog(c.scenario, &status);
    EXPECT_EQ(status, 0) << out;
    std::string expected = c.output;
    if (size_t at = expected.find("+debugtest"); at != std::string::npos)
      expected.insert(at + std::strlen("+debugtest"), store);
    EXPECT_EQ(out, expected);
  }
  EXPECT_EQ(ReadFileText(dir / "written"), "ab");
}

TEST_F(ExecTest, PassThroughProgramsRunWithoutThePreload) {
  int status = -1;
  std::string out = Preloaded("sh -c '/lib/x86_64-linux-gnu/libc.so.6 | head -1'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("GNU C Library"), std::string::npos) << out;
  // By name alone: env(1) started as "tavomgr" shows what such a program gets.
  ASSERT_EQ(symlink("/usr/bin/env", (dir / "tavomgr").c_str()), 0);
  out = Preloaded("sh -c '" + (dir / "tavomgr") + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.find("LD_PRELOAD="), std::string::npos) << out;
  EXPECT_NE(out.find("TAVO_OPTIONS=+debugtest"), std::string::npos) << out;
}

}  // namespace
