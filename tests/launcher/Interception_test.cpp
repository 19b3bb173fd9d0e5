#include "launcher/Interception.h"

#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

// How far a child under the filter got: each step it survives is counted
// in shared memory, and the first trapped call ends it with SIGSYS (no
// handler is installed).
struct Outcome {
  int stepsSurvived = 0;
  int status = 0;
};

// Steps: 0 a clock_gettime, 1 the i386 call with the same number (228 is
// fsetxattr there, which must not slip through as a time query), 2 a
// getpid. The test's own code lies outside the filter's range.
Outcome RunUnderFilter(bool skipTimeQuery) {
  auto* steps = static_cast<volatile int*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  *steps = 0;
  pid_t pid = fork();
  if (pid == 0) {
    auto filter = BuildSeccompFilter(0x60000000, 0x60100000);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) != 0)
      _exit(100);
    if (!skipTimeQuery) {
      timespec now;
      syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
      *steps = 1;
    }
    long result;
    asm volatile("int $0x80" : "=a"(result) : "a"(228L), "b"(-1L), "c"(0L), "d"(0L) : "memory");
    *steps = 2;
    syscall(SYS_getpid);
    *steps = 3;
    _exit(0);
  }
  Outcome outcome;
  waitpid(pid, &outcome.status, 0);
  outcome.stepsSurvived = *steps;
  munmap(const_cast<int*>(steps), 4096);
  return outcome;
}

// The time queries run from anywhere, but a call of another architecture
// is trapped even when its number matches one of them: without the
// architecture test an i386 fsetxattr would run natively, unseen.
TEST(SeccompFilter, AllowsTimeQueriesAndTrapsOtherArchitectures) {
  Outcome outcome = RunUnderFilter(false);
  ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.status;
  EXPECT_EQ(WTERMSIG(outcome.status), SIGSYS);
  EXPECT_EQ(outcome.stepsSurvived, 1);
}

}  // namespace
