// The tracer's event loop on real static programs, launched as the exec
// bodies launch them (a fork on a listener thread, the child's exec under
// tracing) and waited for as the program waits: a counting registration
// sees the calls of every process and thread of the traced tree, with a
// seccomp filter and without; the root's end, a kill and a group stop
// reach the program's wait, and a stopped tracee stays stopped until it is
// continued. A child that the root leaves running stays traced after the
// root's end, and after the end of the process that traced it (a keeper
// takes it over): its filtered calls would fail with ENOSYS untraced.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interpose/ptrace/DispatcherExec.h"
#include "interpose/ptrace/ForkOnThread.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/ProcessEventHandlers.h"
#include "interpose/ptrace/SysCallHandlers.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::FixturePath;

// Calls seen per (number, pid), written by the tracer thread.
std::mutex gSeenMutex;
std::map<std::pair<int, int>, int> gSeen;

class Counting : public SysCallHandlerBase {
 public:
  bool OnSysCall(PTraceDispatcher::SysCallListIterator& stop) override {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    ++gSeen[{static_cast<int>(stop.sysCallNumber), stop.pid}];
    return true;
  }
};

constexpr int kCounted[] = {SYS_getppid, SYS_wait4, SYS_exit_group, SYS_openat};

void CountingRegistration(PTraceDispatcher* dispatcher) {
  auto counting = std::make_shared<Counting>();
  for (int number : kCounted) {
    (void)dispatcher->RegisterSysCall(PTraceDispatcher::kRootPid, number, counting);
  }
  RegisterForkKillHandlers(dispatcher);
}

// Tasks other than root that made the call, and their calls.
std::map<int, int> OthersCalling(int number, int root) {
  std::lock_guard<std::mutex> hold(gSeenMutex);
  std::map<int, int> others;
  for (const auto& [key, count] : gSeen) {
    if (key.first == number && key.second != root) others[key.second] = count;
  }
  return others;
}

int CallsOf(int number, int pid) {
  std::lock_guard<std::mutex> hold(gSeenMutex);
  auto found = gSeen.find({number, pid});
  return found == gSeen.end() ? 0 : found->second;
}

int ForkBesideSleepingThreads(void*) {
  // The address sanitizer's allocator takes no lock around fork.
  (void)tavo::test::WaitUntilOtherThreadsSleep();
  return fork();
}

// Starts argv traced, as the exec bodies do; the pid.
int LaunchTraced(std::vector<std::string> argv, bool seccomp) {
  {
    std::lock_guard<std::mutex> hold(gSeenMutex);
    gSeen.clear();
  }
  const uint32_t listen = kListenOnlyUnservable | (seccomp ? kListenSeccomp : 0);
  PTraceDispatcher* childDispatcher = nullptr;
  ForkOutcome got = ForkOnThread(listen, ForkBesideSleepingThreads, nullptr, &childDispatcher,
                                 CountingRegistration);
  if (got.pid == 0) {
    // A group of its own, whose parent is outside it: the kernel discards
    // SIGTSTP sent to an orphaned group, which a run without a terminal
    // (setsid, CI) makes of the test's own.
    (void)setpgid(0, 0);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    (void)DispatcherExec(childDispatcher, kExecKindExecve, -1, args[0], args.data(), environ,
                         listen);
    _exit(100);
  }
  return got.pid;
}

siginfo_t WaitFor(int pid, int options) {
  siginfo_t info{};
  EXPECT_EQ(nsw::SharedWaiter::Wait(P_PID, pid, &info, options, nullptr), 0) << errno;
  return info;
}

bool HasFixture(const std::string& name) { return access(FixturePath(name).c_str(), X_OK) == 0; }

// The kernel's state letter of pid ('t' or 'T' while stopped).
char StateOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Waits until pid runs program under a tracer: a signal sent before that
// meets the launch, not the loop.
bool RunsTraced(int pid, const char* program) {
  char* real = realpath(program, nullptr);
  if (!real) return false;
  const std::string expected = real;
  free(real);
  for (int round = 0; round < 500; ++round) {
    char exe[4096];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool traced = false;
    while (std::getline(in, line)) {
      if (line.rfind("TracerPid:", 0) == 0) traced = atoi(line.c_str() + 10) != 0;
    }
    if (n > 0 && std::string(exe, static_cast<size_t>(n)) == expected && traced) return true;
    usleep(10 * 1000);
  }
  return false;
}

// LaunchTraced, once the program runs under its tracer; -1 when it does
// not within five seconds.
int LaunchRunning(std::vector<std::string> argv, bool seccomp) {
  const std::string program = argv[0];
  int pid = LaunchTraced(std::move(argv), seccomp);
  return pid > 0 && RunsTraced(pid, program.c_str()) ? pid : -1;
}

class TracedLoop : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { alarm(60); }
  void TearDown() override { alarm(0); }
};

// A shell that forks subshells: their calls are seen under their own
// pids, their ends do not end the loop (the shell's later wait4 is seen),
// and the shell's exit code comes through; the exec's SIGTRAP, passed on,
// would have killed it.
TEST_P(TracedLoop, AForkingShellIsFollowedAndItsExitCodeReachesTheWait) {
  int pid = LaunchTraced({"/bin/busybox", "sh", "-c", "(exit 0); (exit 0); exit 3"}, GetParam());
  ASSERT_GT(pid, 0);
  siginfo_t info = WaitFor(pid, WEXITED);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 3);
  EXPECT_GE(CallsOf(SYS_wait4, pid), 2);
  EXPECT_EQ(OthersCalling(SYS_exit_group, pid).size(), 2u) << "the subshells' exits";
}

TEST_P(TracedLoop, EveryThreadAndChildOfAStaticProgramIsSeen) {
  if (!HasFixture("traced_tree_static")) GTEST_SKIP() << "no static fixture in this build";
  for (const char* mode : {"threads", "fork"}) {
    int pid = LaunchTraced({FixturePath("traced_tree_static"), mode, "4"}, GetParam());
    ASSERT_GT(pid, 0);
    siginfo_t info = WaitFor(pid, WEXITED);
    EXPECT_EQ(info.si_code, CLD_EXITED) << mode;
    EXPECT_EQ(info.si_status, 7) << mode;
    std::map<int, int> others = OthersCalling(SYS_getppid, pid);
    EXPECT_EQ(others.size(), 4u) << mode;
    for (const auto& [task, calls] : others) EXPECT_EQ(calls, 5) << mode << " task " << task;
    EXPECT_EQ(CallsOf(SYS_getppid, pid), 5) << mode;
  }
}

TEST_P(TracedLoop, AKillReachesTheWait) {
  int pid = LaunchRunning({"/bin/busybox", "sleep", "10"}, GetParam());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  siginfo_t info = WaitFor(pid, WEXITED);
  EXPECT_EQ(info.si_code, CLD_KILLED);
  EXPECT_EQ(info.si_status, SIGKILL);
}

// The program sees the stop; the tracee does not run on (its sleep would
// end) until the program continues it.
TEST_P(TracedLoop, AGroupStopReachesTheWaitAndHoldsUntilContinued) {
  for (int stopSignal : {SIGSTOP, SIGTSTP}) {
    int pid = LaunchRunning({"/bin/busybox", "sleep", "0.3"}, GetParam());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, stopSignal), 0);
    siginfo_t info = WaitFor(pid, WSTOPPED);
    EXPECT_EQ(info.si_pid, pid);
    EXPECT_EQ(info.si_status, stopSignal);
    usleep(600 * 1000);
    const char state = StateOf(pid);
    EXPECT_TRUE(state == 't' || state == 'T') << "signal " << stopSignal << " state " << state;
    siginfo_t none = WaitFor(pid, WEXITED | WNOHANG);
    EXPECT_EQ(none.si_pid, 0) << "ended while stopped";
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    info = WaitFor(pid, WEXITED);
    EXPECT_EQ(info.si_code, CLD_EXITED) << "signal " << stopSignal;
    EXPECT_EQ(info.si_status, 0);
  }
}

// A folder with a fifo the test holds a background child on and a file it
// copies once let go.
class LeftChild {
 public:
  LeftChild() {
    char pattern[] = "/tmp/tavo-left-XXXXXX";
    dir_ = mkdtemp(pattern) ? pattern : "";
    EXPECT_FALSE(dir_.empty());
    EXPECT_EQ(mkfifo(Path("gate").c_str(), 0600), 0);
    std::ofstream(Path("in")) << "kept traced\n";
  }
  ~LeftChild() { (void)system(("rm -rf --one-file-system " + dir_).c_str()); }

  std::string Path(const char* name) const { return dir_ + "/" + name; }
  // The root leaves a child that waits at the gate, then copies in to out
  // (both opens are filtered calls), and exits 3 at once.
  std::string Script() const {
    return "(/bin/busybox cat " + Path("gate") + " >/dev/null; /bin/busybox cat " + Path("in") +
           " >" + Path("out") + ") & exit 3";
  }
  // Opens the gate (the child must be reading it) and closes it again.
  bool Release() const {
    for (int round = 0; round < 500; ++round) {
      int fd = open(Path("gate").c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return close(fd) == 0;
      if (errno != ENXIO) return false;
      usleep(10 * 1000);
    }
    return false;
  }
  // What the child copied, once it has (empty after ten seconds).
  std::string Copied() const {
    for (int round = 0; round < 1000; ++round) {
      std::ifstream in(Path("out"));
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!text.empty()) return text;
      usleep(10 * 1000);
    }
    return {};
  }

 private:
  std::string dir_;
};

// The root's end reaches the program's wait while its child still waits at
// the gate; the child's opens are then still seen by the handlers.
TEST_P(TracedLoop, AChildTheRootLeavesRunningStaysTracedAfterTheRootsEnd) {
  LeftChild left;
  int pid = LaunchTraced({"/bin/busybox", "sh", "-c", left.Script()}, GetParam());
  ASSERT_GT(pid, 0);
  siginfo_t info = WaitFor(pid, WEXITED);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 3);
  // Reaped: a second wait finds no such child once the child's events
  // have settled (it waits at the gate), though its tracer goes on.
  bool echild = false;
  for (int round = 0; round < 200 && !echild; ++round) {
    siginfo_t again{};
    echild = nsw::SharedWaiter::Wait(P_PID, pid, &again, WEXITED | WNOHANG, nullptr) == -1 &&
             errno == ECHILD;
    if (!echild) usleep(10 * 1000);
  }
  EXPECT_TRUE(echild);
  ASSERT_TRUE(left.Release());
  EXPECT_EQ(left.Copied(), "kept traced\n");
  EXPECT_FALSE(OthersCalling(SYS_openat, pid).empty()) << "the child's opens";
}

// A process that traces and ends first leaves the child to a keeper: one
// that ends as its traced child does (an exec of a static program), and
// one that calls exit once its traced root has ended (a shell).
TEST(TracedLoopKeeper, AChildOutlivingItsTracingProcessStillOpensItsFiles) {
  alarm(60);
  for (bool mirror : {true, false}) {
    LeftChild left;
    const std::string script = left.Script();
    pid_t tracing = ForkBesideSleepingThreads(nullptr);
    if (tracing == 0) {
      if (!mirror) {
        int root = LaunchTraced({"/bin/busybox", "sh", "-c", script}, true);
        siginfo_t info{};
        if (root <= 0 || nsw::SharedWaiter::Wait(P_PID, root, &info, WEXITED, nullptr) != 0) {
          _exit(100);
        }
        exit(info.si_status);
      }
      char sh[] = "sh", dashC[] = "-c";
      char* argv[] = {sh, dashC, const_cast<char*>(script.c_str()), nullptr};
      (void)DispatcherExec(nullptr, kExecKindExecve, -1, "/bin/busybox", argv, environ,
                           kListenOnlyUnservable | kListenSeccomp);
      _exit(100);
    }
    ASSERT_GT(tracing, 0);
    siginfo_t info = WaitFor(tracing, WEXITED);
    EXPECT_EQ(info.si_code, CLD_EXITED) << "mirror " << mirror;
    EXPECT_EQ(info.si_status, 3) << "mirror " << mirror;
    ASSERT_TRUE(left.Release()) << "mirror " << mirror;
    EXPECT_EQ(left.Copied(), "kept traced\n") << "mirror " << mirror;
  }
  alarm(0);
}

INSTANTIATE_TEST_SUITE_P(Filter, TracedLoop, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Seccomp" : "NoSeccomp"; });

}  // namespace
