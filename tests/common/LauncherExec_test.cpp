#include "common/LauncherExec.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/EnvMap.h"
#include "tests/support/TestEnv.h"

namespace {

namespace fs = std::filesystem;

// Runs body in a child whose standard output goes to a pipe; returns what
// it printed and, in *status, how it ended.
template <typename Body>
std::string OutputOfChild(Body body, int* status) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    body();
    _exit(126);
  }
  close(fds[1]);
  std::string out = tavo::test::ReadAllAndClose(fds[0]);
  waitpid(pid, status, 0);
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    char pattern[] = "/tmp/launcher-exec-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path); }
  void Script(const std::string& name, const std::string& text, fs::perms mode) const {
    std::ofstream(path / name) << text;
    fs::permissions(path / name, mode);
  }
};

// The tests that point PATH elsewhere give it back: the shell of a later
// popen must still find its programs.
class KeptPath {
 public:
  KeptPath() {
    const char* path = GetEnv("PATH");
    had_ = path != nullptr;
    if (had_) value_ = path;
  }
  ~KeptPath() {
    if (had_) {
      (void)LauncherSetenv("PATH", value_.c_str(), 1);
    } else {
      (void)LauncherUnsetenv("PATH");
    }
  }
  KeptPath(const KeptPath&) = delete;
  KeptPath& operator=(const KeptPath&) = delete;

 private:
  bool had_ = false;
  std::string value_;
};

// The launcher's children once saw only the variables the map had changed:
// no PATH, no HOME. They must see the whole environment, with the changes
// and without the removed variables.
TEST(LauncherExec, ExecveChildSeesTheWholeEnvironment) {
  setenv("LAUNCHER_KEPT", "kept", 1);
  setenv("LAUNCHER_GONE", "gone", 1);
  EnvMap& map = GetEnvMap();
  map.Load(environ, -1, false);
  ASSERT_EQ(LauncherSetenv("LAUNCHER_SET", "set", 0), 0);
  ASSERT_EQ(LauncherUnsetenv("LAUNCHER_GONE"), 0);
  int status = 0;
  std::string out = OutputOfChild(
      [] {
        char env[] = "env";
        char* argv[] = {env, nullptr};
        LauncherExecve("/usr/bin/env", argv);
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(out.find("\nPATH="), std::string::npos) << out;
  EXPECT_NE(out.find("LAUNCHER_KEPT=kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("LAUNCHER_SET=set\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("LAUNCHER_GONE"), std::string::npos) << out;
}

TEST(LauncherExec, SetenvAlwaysOverwrites) {
  ASSERT_EQ(LauncherSetenv("LAUNCHER_TWICE", "first", 0), 0);
  ASSERT_EQ(LauncherSetenv("LAUNCHER_TWICE", "second", 0), 0);
  EXPECT_STREQ(GetEnv("LAUNCHER_TWICE"), "second");
}

// The PATH search: a directory whose file cannot be executed (EACCES) does
// not stop it; when nothing runs, EACCES is the answer over ENOENT.
TEST(LauncherExec, PathSearchGoesOnPastEaccesAndReportsIt) {
  KeptPath kept;
  TempDir noexec, missing, good;
  noexec.Script("tool", "#!/bin/sh\necho wrong\n", fs::perms::owner_read | fs::perms::owner_write);
  good.Script("tool", "#!/bin/sh\necho right\n", fs::perms::owner_all);
  fs::remove_all(missing.path);
  char tool[] = "tool";
  char* argv[] = {tool, nullptr};

  std::string unreachable = noexec.path.string() + ":" + missing.path.string();
  ASSERT_EQ(LauncherSetenv("PATH", unreachable.c_str(), 1), 0);
  errno = 0;
  EXPECT_EQ(LauncherExecvp("tool", argv), -1);
  EXPECT_EQ(errno, EACCES);

  std::string reachable = unreachable + ":" + good.path.string();
  ASSERT_EQ(LauncherSetenv("PATH", reachable.c_str(), 1), 0);
  int status = 0;
  EXPECT_EQ(OutputOfChild([&] { LauncherExecvp("tool", argv); }, &status), "right\n");
}

TEST(LauncherExec, UnsetPathSearchesTheDefaultFolders) {
  KeptPath kept;
  ASSERT_EQ(LauncherUnsetenv("PATH"), 0);
  int status = 0;
  std::string out = OutputOfChild(
      [] {
        char sh[] = "sh";
        char dashC[] = "-c";
        char script[] = "echo ran";
        char* argv[] = {sh, dashC, script, nullptr};
        LauncherExecvp("sh", argv);
      },
      &status);
  EXPECT_EQ(out, "ran\n");
}

TEST(LauncherExec, NamesThatCannotBeSearched) {
  KeptPath kept;
  struct Case {
    std::string name;
    int error;
  } cases[] = {
      {"", ENOENT},
      {std::string(255, 'n'), ENOENT},
      {std::string(256, 'n'), ENAMETOOLONG},
      {"/no/such/launcher-program", ENOENT},
  };
  ASSERT_EQ(LauncherSetenv("PATH", "/nonexistent-launcher-dir", 1), 0);
  char arg0[] = "x";
  char* argv[] = {arg0, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    errno = 0;
    EXPECT_EQ(LauncherExecvp(c.name.c_str(), argv), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST(LauncherExec, PopenReadsAndWritesTheCommandAndPcloseWaits) {
  for (const char* mode : {"r", "r+"}) {
    SCOPED_TRACE(mode);
    FILE* in = LauncherPopen("echo hello; exit 3", mode);
    ASSERT_NE(in, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "hello\n");
    int status = LauncherPclose(in);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
  }

  TempDir dir;
  std::string target = (dir.path / "written").string();
  FILE* out = LauncherPopen(("cat > " + target).c_str(), "w");
  ASSERT_NE(out, nullptr);
  fputs("to the child\n", out);
  EXPECT_EQ(LauncherPclose(out), 0);
  std::ifstream written(target);
  std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "to the child\n");
}

TEST(LauncherExec, PopenRefusesOtherModesAndPcloseForeignStreams) {
  errno = 0;
  EXPECT_EQ(LauncherPopen("true", "a"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  FILE* foreign = tmpfile();
  ASSERT_NE(foreign, nullptr);
  errno = 0;
  EXPECT_EQ(LauncherPclose(foreign), -1);
  EXPECT_EQ(errno, ECHILD);
  fclose(foreign);
}

}  // namespace
