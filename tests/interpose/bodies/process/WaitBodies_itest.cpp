// The wait family and system() under preload with static programs traced:
// python3 waiting for busybox children through its usual calls sees exit
// codes, kills, stops and continues as without the preload, and
// os.system(), os.popen().close() and the C library's pclose give the
// shell's status.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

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
p = subprocess.Popen([bb, "sleep", "10"])  # keeps the event thread taking exits
os.waitpid(p.pid, os.WNOHANG)
f = libc.popen(b"exit 6", b"r")
time.sleep(0.3)  # the shell has ended before pclose asks
print(libc.pclose(f) >> 8)
p.kill()
p.wait()
)";

TEST(WaitBodiesUnderPreload, PythonWaitsSeeWhatTheyWouldWithoutThePreload) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::string expected = "3\n0\n4991\n65535\n-9\n0 0\n5\nhi 1024\n6\n";
  std::string command = "python3 -c '" + std::string(kScript) + "'";
  EXPECT_EQ(RunUnderPreload("", command, "tracestatic=intercept"), expected);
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
