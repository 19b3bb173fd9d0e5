// A launched child's exec against the tracer's reading of its messages,
// with this test as the tracer: a static program is traced (and stops at
// its exec), a dynamic one with the preload runs plainly, a failed exec is
// reported and the next try is traced, a child whose tracer is gone runs
// its program instead of stopping for ever, a process without a tracer
// ends as the traced child that runs its program (its launch on one CPU
// leaving nobody pinned), and a set-id program runs as it is.
#include "interpose/ptrace/DispatcherExec.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/StartHandshake.h"
#include "tests/support/TestEnv.h"

namespace {

constexpr const char* kStatic = "/bin/busybox";

struct Outcome {
  StartOutcome start;
  int status = 0;  // the child's first wait status after the handshake
};

// Runs DispatcherExec in a child; retry execs kStatic after a failure.
Outcome Launch(const char* path, uint32_t andListen, bool retry = false,
               bool closeReaderFirst = false) {
  PTraceDispatcher dispatcher;
  EXPECT_EQ(dispatcher.Trigger().Create(O_CLOEXEC), 0);
  int go[2];
  EXPECT_EQ(pipe(go), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dispatcher.Trigger().Select(1);
    char byte;
    close(go[1]);
    (void)!read(go[0], &byte, 1);
    char name[] = "true";
    char* argv[] = {name, nullptr};
    (void)DispatcherExec(&dispatcher, kExecKindExecve, -1, path, argv, environ, andListen);
    if (retry) (void)DispatcherExec(&dispatcher, kExecKindExecve, -1, kStatic, argv, environ,
                                    andListen);
    _exit(100);
  }
  close(go[0]);
  Outcome outcome;
  if (closeReaderFirst) {
    dispatcher.Trigger().Close();
  } else {
    dispatcher.Trigger().Select(0);
  }
  EXPECT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  if (!closeReaderFirst) outcome.start = ReadStartMessages(dispatcher.Trigger(), 0);
  EXPECT_EQ(waitpid(pid, &outcome.status, __WALL), pid);
  if (WIFSTOPPED(outcome.status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, __WALL);
  }
  return outcome;
}

bool StoppedAtExec(int status) { return WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP; }

TEST(DispatcherExec, StaticProgramsAreTracedDynamicOnesRunPlainly) {
  setenv("LD_PRELOAD", "libm.so.6", 1);  // any library: only its presence counts
  Outcome traced = Launch(kStatic, kListenOnlyUnservable | kListenSeccomp);
  EXPECT_EQ(traced.start.result, 0);
  EXPECT_TRUE(traced.start.seccomp);
  EXPECT_TRUE(StoppedAtExec(traced.status)) << traced.status;

  Outcome noFilter = Launch(kStatic, kListenSeccomp | kListenSkipSeccomp);
  EXPECT_EQ(noFilter.start.result, 0);
  EXPECT_FALSE(noFilter.start.seccomp);
  EXPECT_TRUE(StoppedAtExec(noFilter.status));

  Outcome dynamic = Launch("/bin/true", kListenOnlyUnservable | kListenSeccomp);
  EXPECT_EQ(dynamic.start.result, kStartNotTraced);
  EXPECT_TRUE(WIFEXITED(dynamic.status) && WEXITSTATUS(dynamic.status) == 0);
  unsetenv("LD_PRELOAD");
}

TEST(DispatcherExec, AFailedExecIsReportedAndTheNextOneTraced) {
  char copy[] = "/tmp/dispatch_noexecXXXXXX";
  int fd = mkstemp(copy);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_EQ(system((std::string("cat ") + kStatic + " > " + copy).c_str()), 0);  // no x bit
  Outcome gaveUp = Launch(copy, kListenSeccomp);
  EXPECT_EQ(gaveUp.start.result, -1);
  EXPECT_EQ(gaveUp.start.execErrno, EACCES);

  Outcome retried = Launch(copy, kListenSeccomp, /*retry=*/true);
  EXPECT_EQ(retried.start.result, 0);
  EXPECT_TRUE(StoppedAtExec(retried.status));
  unlink(copy);
}

// The child of a subshell may exec long after its tracer gave up and
// closed the pipe; it asked for tracing anyway and stopped at its exec
// with no one left to restart it.
TEST(DispatcherExec, AChildWhoseTracerIsGoneStillRunsItsProgram) {
  Outcome late = Launch(kStatic, kListenSeccomp, false, /*closeReaderFirst=*/true);
  EXPECT_TRUE(WIFEXITED(late.status)) << late.status;
  EXPECT_EQ(WEXITSTATUS(late.status), 0);
}

// The kernel ignores set-id bits under a tracer or a seccomp filter's
// NO_NEW_PRIVS: the program would run without its credentials.
TEST(DispatcherExec, ASetIdProgramRunsUnchangedAndUntraced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the copy to nobody";
  char dir[] = "/tmp/dispatch_setidXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0755);
  std::string copy = std::string(dir) + "/busybox";
  ASSERT_EQ(system(("cp " + std::string(kStatic) + " " + copy).c_str()), 0);
  ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
  testing::internal::CaptureStderr();
  Outcome setid = Launch(copy.c_str(), kListenSeccomp);
  std::string text = testing::internal::GetCapturedStderr();
  EXPECT_EQ(setid.start.result, kStartNotTraced);
  EXPECT_TRUE(WIFEXITED(setid.status) && WEXITSTATUS(setid.status) == 0);
  EXPECT_NE(text.find("WARNING: " + copy), std::string::npos) << text;
  ASSERT_EQ(system(("rm -rf --one-file-system " + std::string(dir)).c_str()), 0);
}

// No tracer waits for this process: a traced child runs the program and
// this process ends as it ends.
TEST(DispatcherExec, AProcessWithoutATracerEndsAsItsTracedChild) {
  const struct {
    const char* script;
    bool exited;
    int value;
  } cases[] = {
      {"exit 3", true, 3},
      {"kill -SEGV $$", false, SIGSEGV},
      {"kill -KILL $$", false, SIGKILL},
  };
  for (const auto& c : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      // A handler (reset at exec, so the program dies) must not turn the
      // mirror's death into an exit.
      signal(SIGSEGV, [](int) { _exit(55); });
      char sh[] = "sh", dashC[] = "-c";
      char* argv[] = {sh, dashC, const_cast<char*>(c.script), nullptr};
      (void)DispatcherExec(nullptr, kExecKindExecve, -1, kStatic, argv, environ, kListenSeccomp);
      _exit(100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.exited) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.value) << c.script << status;
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.value) << c.script << status;
    }
  }
}

// The launch from a process without a tracer runs on one CPU; the program
// and the mirror's threads end up with the caller's own CPUs (two of them
// here, so that one stands out).
TEST(DispatcherExec, NoTaskOfATracedLaunchStaysOnOneCpu) {
  cpu_set_t allowed, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "a single CPU: nothing to tell apart";

  tavo::test::TempDir dir;
  const std::string masks = dir / "masks";
  const std::string listing = "grep -h Cpus_allowed_list /proc/self/status "
                              "/proc/$PPID/task/*/status >> " + masks;
  pid_t pid = fork();
  if (pid == 0) {
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(101);
    // The caller's own line comes first: every other must match it.
    if (system(("grep -h Cpus_allowed_list /proc/self/status > " + masks).c_str()) != 0) {
      _exit(102);
    }
    char sh[] = "sh", dashC[] = "-c";
    char* argv[] = {sh, dashC, const_cast<char*>(listing.c_str()), nullptr};
    (void)DispatcherExec(nullptr, kExecKindExecve, -1, kStatic, argv, environ, kListenSeccomp);
    _exit(100);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(masks);
  std::string first, line;
  ASSERT_TRUE(std::getline(in, first));
  int others = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, first);
    ++others;
  }
  // The program, and the mirror's launching, event, fork and listener threads.
  EXPECT_EQ(others, 5);
}

}  // namespace
