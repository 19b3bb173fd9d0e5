#include "common/ChildProcess.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/EnvMap.h"
#include "tests/support/TestEnv.h"

namespace {

// Runs `script` under /bin/sh -c with the given flags; fills *out with what
// the child wrote to the standard-output pipe when one was asked for.
struct ShellRun {
  ChildProcess child;
  bool started = false;

  ShellRun(uint32_t flags, const std::string& script, std::function<void()> preExec = {}) {
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), nullptr};
    started = child.Start(flags, preExec, "/bin/sh", argv.data(), static_cast<int>(argv.size()));
  }

  std::string ReadOut() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(child.StdoutFd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

// Sets or clears one variable for a test, restoring it afterwards; through
// the environment map, as preload does for a program.
struct ScopedVar {
  std::string name;
  std::string old;
  bool had;
  ScopedVar(const char* n, const char* value) : name(n) {
    const char* o = getenv(n);
    had = o != nullptr;
    if (had) old = o;
    if (value)
      tavo::test::SetEnv(n, value);
    else
      tavo::test::UnsetEnv(n);
  }
  ~ScopedVar() {
    if (had)
      tavo::test::SetEnv(name.c_str(), old.c_str());
    else
      tavo::test::UnsetEnv(name.c_str());
  }
};

}  // namespace

TEST(ChildProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
    int error;
  } cases[] = {
      {"exit 0", 0, 0},
      {"exit 3", 3, 0},
      {"exit 255", 255, 0},
      {"kill -9 $$", -1, ECONNABORTED},
  };
  for (const auto& c : cases) {
    ShellRun run(ChildNoStdinPipe | ChildNoStdoutPipe | ChildNoStderrPipe, c.script);
    ASSERT_TRUE(run.started) << c.script;
    errno = 0;
    EXPECT_EQ(run.child.Close(false), c.code) << c.script;
    if (c.error) {
      EXPECT_EQ(errno, c.error) << c.script;
    }
  }
}

TEST(ChildProcess, MissingProgramExitsWith127) {
  ChildProcess child;
  char* argv[] = {const_cast<char*>("tavo-no-such-program"), nullptr};
  ASSERT_TRUE(child.Start(ChildSearchPath, {}, "tavo-no-such-program", argv, 2));
  EXPECT_EQ(child.Close(false), 127);

  char* argvTrue[] = {const_cast<char*>("true"), nullptr};
  ASSERT_TRUE(child.Start(ChildSearchPath, {}, "true", argvTrue, 2));
  EXPECT_EQ(child.Close(false), 0);
  ASSERT_TRUE(child.Start(0, {}, "/bin/true", argvTrue, 2));
  EXPECT_EQ(child.Close(false), 0);
}

// An argument vector without its null end used to be handed to exec anyway.
TEST(ChildProcess, ArgumentVectorWithoutNullEndIsRefused) {
  ChildProcess child;
  char* argv[] = {const_cast<char*>("/bin/true"), const_cast<char*>("last")};
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_FALSE(child.Start(0, {}, "/bin/true", argv, 2));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "About to fail assert\nNum arguments: 2\nFirst argument /bin/true\nLast argument last\n");
  EXPECT_EQ(child.Pid(), -1);
  EXPECT_EQ(child.StdoutFd(), -1);
}

TEST(ChildProcess, PokeGateHoldsTheChildUntilReleased) {
  tavo::test::TempDir dir;
  std::string mark = dir / "mark";
  ScopedVar options("TAVO_OPTIONS", "debug");
  // 0x10000014: "-static -tracestatic" options, wait for the poke, standard error shared.
  ShellRun run(0x10000014, "test -e '" + mark + "' && echo gated; echo \"$TAVO_OPTIONS\"");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.child.StderrFd(), -1);
  // The child cannot have run its program yet: the mark made now is seen.
  FILE* f = fopen(mark.c_str(), "w");
  fclose(f);
  EXPECT_TRUE(run.child.PokeOrCloseStdin(false));
  EXPECT_EQ(run.ReadOut(), "gated\ndebug -static -tracestatic\n");
  EXPECT_EQ(run.child.Close(false), 0);
}

TEST(ChildProcess, ClosingStdinAlsoReleasesThePoke) {
  ShellRun run(ChildNoStdinPipe | ChildWaitForPoke | ChildNoStderrPipe, "echo released");
  ASSERT_TRUE(run.started);
  EXPECT_GE(run.child.StdinFd(), 0);  // made for the gate only
  EXPECT_TRUE(run.child.PokeOrCloseStdin(true));
  EXPECT_EQ(run.ReadOut(), "released\n");
  EXPECT_EQ(run.child.Close(false), 0);
}

TEST(ChildProcess, PipesCarryStdinStdoutAndStderr) {
  ShellRun run(ChildStderrToStdout, "read line; echo \"got $line\"; echo oops >&2");
  ASSERT_TRUE(run.started);
  ASSERT_EQ(write(run.child.StdinFd(), "hello\n", 6), 6);
  EXPECT_EQ(run.ReadOut(), "got hello\noops\n");
  EXPECT_EQ(run.child.Close(false), 0);

  ShellRun separate(ChildNoStdinPipe, "echo out; echo err >&2");
  ASSERT_TRUE(separate.started);
  EXPECT_EQ(separate.ReadOut(), "out\n");
  char buf[16] = {};
  EXPECT_EQ(read(separate.child.StderrFd(), buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "err\n");
  EXPECT_EQ(separate.child.Close(false), 0);
}

TEST(ChildProcess, EnvironmentEditsReachTheProgram) {
  ScopedVar preload("LD_PRELOAD", "");
  struct Case {
    uint32_t flags;
    const char* options;  // TAVO_OPTIONS in the parent, null for unset
    const char* expected;
  } cases[] = {
      {ChildInterceptionOff, "x", "x off|unset\n"},
      {ChildInterceptionOff, nullptr, " off|unset\n"},
      {ChildDropPreload | ChildStaticOption, "x", "x|unset\n"},
      {ChildStaticOption, nullptr, "-static -tracestatic|\n"},
      {ChildStaticOption, "x", "x -static -tracestatic|\n"},
      {0, "x", "x|\n"},
  };
  for (const auto& c : cases) {
    ScopedVar options("TAVO_OPTIONS", c.options);
    ShellRun run(c.flags | ChildNoStdinPipe, "echo \"${TAVO_OPTIONS-unset}|${LD_PRELOAD-unset}\"");
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.ReadOut(), c.expected) << c.flags;
    EXPECT_EQ(run.child.Close(false), 0);
  }
}

// The child's environment comes from the environment map: what the library
// set for the programs it starts reaches them, not the program itself.
TEST(ChildProcess, LibraryVariablesReachTheProgram) {
  SetEnvIfLoaded("TAVO_CHILD_TEST", "lib", 1);
  ShellRun run(ChildNoStdinPipe, "echo \"$TAVO_CHILD_TEST\"");
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.ReadOut(), "lib\n");
  EXPECT_EQ(run.child.Close(false), 0);
  EXPECT_EQ(getenv("TAVO_CHILD_TEST"), nullptr);
  UnsetEnvIfLoaded("TAVO_CHILD_TEST");
}

TEST(ChildProcess, PreExecCallbackRunsInTheChild) {
  ShellRun run(ChildNoStdinPipe, "echo \"$FROM_CALLBACK\"", [] { setenv("FROM_CALLBACK", "yes", 1); });
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.ReadOut(), "yes\n");
  EXPECT_EQ(run.child.Close(false), 0);
  EXPECT_EQ(getenv("FROM_CALLBACK"), nullptr);
}

TEST(ChildProcess, CloseAndWaitWithoutARunningChild) {
  ChildProcess idle;
  errno = 0;
  EXPECT_EQ(idle.Close(false), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(idle.Close(true), 0);
  errno = 0;
  EXPECT_FALSE(idle.PokeOrCloseStdin(false));
  EXPECT_EQ(errno, EINVAL);

  ShellRun run(ChildNoStdinPipe, "exit 5");
  ASSERT_TRUE(run.started);
  errno = 0;
  EXPECT_FALSE(run.child.PokeOrCloseStdin(false));  // no standard-input end
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(run.child.Close(false), 5);
  EXPECT_EQ(run.child.Close(false), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(run.child.Close(true), 0);
  EXPECT_EQ(run.child.Wait(), 5);  // the stored status stays

  ChildProcess moved(std::move(run.child));
  EXPECT_EQ(run.child.Pid(), -1);
}
