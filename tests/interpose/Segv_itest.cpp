// A program's own SIGSEGV handling under preload (fixtures/segv_prog.c):
// the library keeps the one SIGSEGV handler for its pointer probes, and the
// program still sees what it sees without preload: its handler with the
// kernel's siginfo and context, a handler that fixes the page and returns,
// a handler on an alternate stack, death by SIGSEGV where the kernel
// would kill it (never a loop), a handler that always runs with its own
// action's mask while another thread changes the action, and fork children
// that can set an action while it changes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

struct Outcome {
  std::string out;
  int status;
};

const std::string kPreload = "LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' ";

// The program's output and standard error, and its exit status (128 + the
// signal for a death by signal, as the shell reports it).
Outcome RunCase(const std::string& environment, const std::string& command) {
  static const std::string kMark = "\nexit status ";
  std::string out = RunCommand("{ (" + environment + "exec " + command + " 2>&1); } 2>/dev/null; echo \"" +
                               kMark.substr(1) + "$?\"");
  out.insert(0, "\n");
  size_t mark = out.rfind(kMark);
  if (mark == std::string::npos) return {out, -1};
  return {out.substr(1, mark), std::atoi(out.c_str() + mark + kMark.size())};
}

bool DiedBySegv(int status) { return status == 128 + SIGSEGV; }

TEST(SegvTest, ProgramHandlingIsTheSameAsWithoutPreload) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const struct {
    const char* name;
    const char* expected;  // without preload
    bool diesBySegv;
    int exitCode;
  } cases[] = {
      {"siginfo", "code 2, address at +5, ip at the store 1\n", false, 0},
      {"barrier", "handler ran 100000 times\n", false, 0},
      {"overflow", "", false, 42},
      {"probes", "read -1 errno EFAULT\nopen -1 errno EFAULT\n", false, 0},
      {"query",
       "set 0\nquery 0\nhandler same 1, flags 0x48000004, mask usr1 1 term 1 int 0\n"
       "null null 0\nsignal previous is ours 1\nsignal previous 1\nthreads 1\n",
       false, 0},
      {"flip", "handlers with the other action's mask: 0\n", false, 0},
      {"forkflip", "children that could not set an action: 0\n", false, 0},
      {"resethand", "one-shot handler ran\n", true, 0},
      {"ignore", "", true, 0},
      {"none", "", true, 0},
  };
  const std::string program = FixturePath("segv_prog");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome plain = RunCase("", program + " " + c.name);
    Outcome preloaded = RunCase(kPreload, program + " " + c.name);
    EXPECT_EQ(plain.out, c.expected);
    EXPECT_EQ(preloaded.out, c.expected);
    for (const Outcome& r : {plain, preloaded}) {
      if (c.diesBySegv) {
        EXPECT_TRUE(DiedBySegv(r.status)) << r.status;
      } else {
        EXPECT_EQ(r.status, c.exitCode);
      }
    }
  }
}

// Without preload the C library itself faults on these pointers.
TEST(SegvTest, BadActionPointersGiveEfaultAndRecordNothing) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  Outcome r = RunCase(kPreload, FixturePath("segv_prog") + " badactions");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "unreadable act -1 EFAULT\nread-only oldact -1 EFAULT\nstill recorded 1\n"
            "shared buffer 0, old reported 1, new recorded 1\n");
}

TEST(SegvTest, PythonFaultHandlerReportsAndDies) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  Outcome r = RunCase(kPreload, "python3 -X faulthandler -c 'import ctypes; ctypes.string_at(0)'");
  EXPECT_TRUE(DiedBySegv(r.status)) << r.status << r.out;
  EXPECT_NE(r.out.find("Fatal Python error: Segmentation fault"), std::string::npos) << r.out;
}

// The crash reporter is the default action of the one handler, so probes
// still answer EFAULT with it on and a real crash still writes its report.
TEST(SegvTest, WithStacktraceProbesStillAnswerAndCrashesReport) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  const std::string env = "TAVO_DEBUG=stacktrace TAVO_DEBUG_OUTDIR='" + dir.path() + "' " + kPreload;
  const std::string program = FixturePath("segv_prog");
  Outcome probes = RunCase(env, program + " probes");
  EXPECT_EQ(probes.status, 0) << probes.out;
  EXPECT_EQ(probes.out, "read -1 errno EFAULT\nopen -1 errno EFAULT\n");

  Outcome crash = RunCase(env, program + " none");
  EXPECT_EQ(crash.status, 128 + SIGABRT) << crash.out;  // the reporter ends by SIGABRT
  std::string listing = RunCommand("ls '" + dir.path() + "'");
  EXPECT_NE(listing.find("tavostack."), std::string::npos) << listing << crash.out;
}

}  // namespace
