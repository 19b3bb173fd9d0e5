// posix_spawn and fexecve under preload with static programs traced: python3's
// os.posix_spawn of busybox runs it traced (a tracer and our filter in its
// status) through the spawn helper, with the caller's file actions and
// signal mask, and its waits see the exit, a stop, a continue and a kill as
// without the preload; a dynamic program is spawned plainly, and without
// the helper a spawn that must be traced fails with ENOENT. A static
// program executed by descriptor runs traced too, and its end is the
// caller's (the shell running the test reports a kill as 128 + 9).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestEnv.h"
#include "tests/support/UnderPreload.h"

using namespace tavo::test;

namespace {

constexpr char kScript[] = R"(
import os, signal
signal.alarm(30)
bb = "/bin/busybox"
def status_of(program, argv, **kw):
    r, w = os.pipe()
    pid = os.posix_spawn(program, argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, w, 1)], **kw)
    os.close(w)
    text = os.read(r, 4096).decode()
    os.close(r)
    os.waitpid(pid, 0)
    fields = dict(l.split(":\t", 1) for l in text.splitlines() if ":\t" in l)
    return fields
f = status_of(bb, [bb, "cat", "/proc/self/status"], setsigmask=[])
print("static", f["TracerPid"].strip() != "0", f["Seccomp"].strip(), f["SigBlk"].strip())
signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])
f = status_of(bb, [bb, "cat", "/proc/self/status"])
print("mask", f["SigBlk"].strip())
signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGUSR1])
f = status_of("/bin/cat", ["cat", "/proc/self/status"])
print("dynamic", f["TracerPid"].strip())
print(os.waitpid(os.posix_spawn(bb, [bb, "sh", "-c", "exit 3"], os.environ), 0)[1] >> 8)
p = os.posix_spawnp("busybox", ["busybox", "sleep", "10"], os.environ)
print(os.waitpid(p, os.WNOHANG)[0])
os.kill(p, signal.SIGSTOP)
print(os.waitpid(p, os.WUNTRACED)[1])
os.kill(p, signal.SIGCONT)
print(os.waitpid(p, os.WCONTINUED)[1])
os.kill(p, signal.SIGKILL)
print(os.waitpid(p, 0)[1])
)";

TEST(SpawnUnderPreload, StaticProgramsRunTracedThroughTheHelper) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  if (access((BinaryDir() + "/bin/internal/static_ptcs").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no spawn helper in this build";
  const std::string root = "TAVO_BINPATH=" + BinaryDir() + "/bin";
  const std::string command = "python3 -c '" + std::string(kScript) + "'";
  EXPECT_EQ(RunUnderPreload(root, command, "tracestatic=intercept"),
            "static True 2 0000000000000000\n"
            "mask 0000000000000200\n"
            "dynamic 0\n"
            "3\n0\n4991\n65535\n9\n");
}

// The program stops its child before the child has told its tracer that
// it starts, and keeps it stopped past the time the tracer allows for
// that: the stop reaches the program's wait, and once continued the child
// still runs traced. The child reads its input to the end after its
// status, so that it is still there when the program waits for it to
// continue (a child that has exited reports its exit instead).
TEST(SpawnUnderPreload, AChildStoppedAsItStartsIsStillTraced) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  if (access((BinaryDir() + "/bin/internal/static_ptcs").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no spawn helper in this build";
  const std::string script = R"(
import os, signal, time
signal.alarm(30)
r, w = os.pipe()
i, o = os.pipe()
p = os.posix_spawn("/bin/busybox", ["busybox", "cat", "/proc/self/status", "-"], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, w, 1), (os.POSIX_SPAWN_DUP2, i, 0)])
os.close(w)
os.close(i)
os.kill(p, signal.SIGSTOP)
print(os.waitpid(p, os.WUNTRACED)[1])
time.sleep(2.5)
os.kill(p, signal.SIGCONT)
print(os.waitpid(p, os.WCONTINUED)[1])
os.close(o)
text = b""
while True:
    part = os.read(r, 4096)
    if not part: break
    text += part
fields = dict(l.split(":\t", 1) for l in text.decode().splitlines() if ":\t" in l)
print("traced", fields["TracerPid"].strip() != "0")
print(os.waitpid(p, 0)[1])
)";
  EXPECT_EQ(RunUnderPreload("TAVO_BINPATH=" + BinaryDir() + "/bin", "python3 -c '" + script + "'",
                            "tracestatic=intercept"),
            "4991\n65535\ntraced True\n0\n");
}

TEST(SpawnUnderPreload, WithoutTheHelperATracedSpawnFailsWithENOENT) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::string script =
      "import os\n"
      "try: os.posix_spawn(\"/bin/busybox\", [\"true\"], os.environ)\n"
      "except OSError as e: print(e.errno)\n"
      "print(os.waitpid(os.posix_spawn(\"/bin/true\", [\"true\"], os.environ), 0)[1])\n";
  EXPECT_EQ(RunUnderPreload("TAVO_BINPATH=/nonexistent/bin", "python3 -c '" + script + "'",
                            "tracestatic=intercept"),
            "2\n0\n");
}

TEST(FexecveUnderPreload, AStaticProgramByDescriptorRunsTraced) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const struct {
    const char* argv;
    const char* expected;
  } cases[] = {
      {R"("busybox", "sh", "-c", "grep TracerPid /proc/self/status | grep -vc \"\t0$\"")", "1\n"},
      {R"("busybox", "sh", "-c", "exit 3")", "status 3: "},
      {R"("busybox", "sh", "-c", "kill -9 $$")", "status 137: "},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("import os\n"
                                           "fd = os.open(\"/bin/busybox\", os.O_RDONLY)\n"
                                           "os.execve(fd, [") +
                               c.argv + "], os.environ)\n";
    EXPECT_EQ(RunUnderPreload("", "python3 -c '" + script + "'", "tracestatic=intercept"),
              c.expected)
        << c.argv;
  }
}

}  // namespace
