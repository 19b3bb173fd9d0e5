// The wait family and system() under preload with static programs traced:
// python3 waiting for busybox children through its usual calls sees exit
// codes, kills, stops and continues as without the preload, and
// os.system(), os.popen().close() and the C library's pclose give the
// shell's status. A program that reaps in its SIGCHLD handler while it
// allocates reaps every child and keeps its heap whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

constexpr const char* kReapVariable = "TAVO_TEST_REAP_IN_HANDLER";

std::atomic<int> gReaped{0};

void ReapEveryEnded(int) {
  int saved = errno;
  int status;
  while (waitpid(-1, &status, WNOHANG) > 0) gReaped.fetch_add(1);
  errno = saved;
}

// The reaping program, as bash is: its SIGCHLD handler reaps with
// waitpid(-1, WNOHANG) while the main thread allocates and frees, so the
// handler often interrupts malloc. It starts as many children as
// TAVO_TEST_REAP_IN_HANDLER says and prints how many the handler reaped.
struct ReapInHandlerWhenAsked {
  ReapInHandlerWhenAsked() {
    const char* count = getenv(kReapVariable);
    if (!count) return;
    struct sigaction action {};
    action.sa_handler = ReapEveryEnded;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    const int children = atoi(count);
    void* churn[64] = {};
    for (int i = 0; i < children; ++i) {
      if (fork() == 0) _exit(0);
      for (int k = 0; k < 4000; ++k) {
        void*& slot = churn[k % 64];
        free(slot);
        slot = malloc(16 + static_cast<size_t>(k * 37 % 4000));
      }
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (gReaped.load() < children && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (void* block : churn) free(block);
    printf("reaped %d\n", gReaped.load());
    exit(0);
  }
};
const ReapInHandlerWhenAsked kReapInHandlerWhenAsked;

constexpr char kScript[] = R"(
import os, signal, subprocess
signal.alarm(30)
bb = "/bin/busybox"
print(subprocess.Popen([bb, "sh", "-c", "exit 3"]).wait())
p = subprocess.Popen([bb, "sleep", "10"])
print(os.waitpid(p.pid, os.WNOHANG)[0])
os.kill(p.pid, signal.SIGSTOP)
print(os.waitpid(p.pid, os.WUNTRACED)[1])
os.kill(p.pid, signal.SIGCONT)
print(os.waitpid(p.pid, os.WCONTINUED)[1])
os.kill(p.pid, signal.SIGKILL)
print(p.wait())
p = subprocess.Popen([bb, "true"])
pid, status, usage = os.wait4(p.pid, 0)
print(status, usage.ru_maxrss)
print(os.system("exit 5") >> 8)
print(os.popen("echo hi").read().strip(), os.popen("exit 4").close())
import ctypes, time
libc = ctypes.CDLL(None)
libc.popen.restype = ctypes.c_void_p
libc.pclose.argtypes = [ctypes.c_void_p]
import threading
p = subprocess.Popen([bb, "sleep", "10"])
waiting = threading.Thread(target=p.wait)  # a sleeping wait: the event thread takes exits
waiting.start()
time.sleep(0.2)
f = libc.popen(b"exit 6", b"r")
time.sleep(0.3)  # the shell has ended before pclose asks
print(libc.pclose(f) >> 8)
p.kill()
waiting.join()
)";

TEST(WaitBodiesUnderPreload, PythonWaitsSeeWhatTheyWouldWithoutThePreload) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::string expected = "3\n0\n4991\n65535\n-9\n0 0\n5\nhi 1024\n6\n";
  std::string command = "python3 -c '" + std::string(kScript) + "'";
  EXPECT_EQ(RunUnderPreload("", command, "tracestatic=intercept"), expected);
}

TEST(WaitBodiesUnderPreload, AHandlerReapingWhileTheProgramAllocatesReapsEveryChild) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  for (int round = 0; round < 5; ++round) {
    // A handler stuck on the heap lock of the code it interrupted hangs.
    EXPECT_EQ(RunUnderPreload(std::string(kReapVariable) + "=300", "timeout 60 " + SelfProgram(),
                              "tracestatic=intercept"),
              "reaped 300\n")
        << "round " << round;
  }
}

// bash execing a static program under the intercept bit: a traced child
// runs it and bash ends as it ends, so the caller sees the program's own
// exit code or death (the shell running the test reports 128 + 9); a
// dynamic program is executed as before.
TEST(WaitBodiesUnderPreload, AnExecedStaticProgramsEndReachesTheCaller) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const struct {
    const char* command;
    const char* expected;
  } cases[] = {
      {"exec /bin/busybox sh -c \"exit 3\"", "status 3: "},
      {"exec /bin/busybox sh -c \"kill -9 \\$\\$\"", "status 137: "},
      {"exec /bin/busybox echo traced", "traced\n"},
      {"exec /bin/echo dynamic", "dynamic\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RunUnderPreload("", std::string("bash -c '") + c.command + "'",
                              "tracestatic=intercept"),
              c.expected)
        << c.command;
  }
}

}  // namespace
