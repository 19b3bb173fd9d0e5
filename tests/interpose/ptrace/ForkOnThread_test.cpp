// A fork made on a listener thread: the parent gets the pid; the child goes
// on as the calling thread, with its errno, thread-local variables, signal
// mask, and its own rseq area registered (the listener's was given back
// with the listener's stack); a child that never execs, or execs a static
// program under tracing, ends as a plain child the program's wait sees.
#include "interpose/ptrace/ForkOnThread.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "interpose/ptrace/DispatcherExec.h"
#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/wait/SharedWaiter.h"
#include "tests/support/TestEnv.h"

extern "C" {
extern const ptrdiff_t __rseq_offset;
extern const unsigned int __rseq_size;
}

namespace {

thread_local int tCallerMark = 0;

int PlainFork(void*) { return fork(); }

// Bits of what the child found wrong.
int CheckChild(volatile int* local) {
  int faults = 0;
  if (errno != 77) faults |= 1;
  if (tCallerMark != 5) faults |= 2;
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (!sigismember(&mask, SIGUSR1)) faults |= 4;
  if (*local != 1234) faults |= 8;
  if (__rseq_size != 0) {
    unsigned long fs = 0;
    syscall(SYS_arch_prctl, 0x1003 /* ARCH_GET_FS */, &fs);
    // Registering again where it is registered answers EBUSY; EINVAL means
    // the kernel still writes another area.
    long r = syscall(SYS_rseq, reinterpret_cast<void*>(fs + __rseq_offset), 32, 0, 0x53053053);
    if (r == 0 || errno != EBUSY) faults |= 16;
  }
  return faults;
}

TEST(ForkOnThread, TheChildGoesOnAsTheCaller) {
  sigset_t block, saved;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &saved);
  volatile int local = 1234;
  tCallerMark = 5;
  PTraceDispatcher* childDispatcher = nullptr;
  errno = 77;
  ForkOutcome got = ForkOnThread(0, PlainFork, nullptr, &childDispatcher, nullptr);
  if (got.pid == 0) _exit(childDispatcher ? CheckChild(&local) : 100);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_GT(got.pid, 0);
  EXPECT_EQ(got.error, 0);

  siginfo_t info{};
  ASSERT_EQ(nsw::SharedWaiter::Wait(P_PID, got.pid, &info, WEXITED, nullptr), 0);
  EXPECT_EQ(info.si_pid, got.pid);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 0) << "faults found by the child";
}

// What a fork handler does in the child: it runs on the listener's stack,
// and a thread it starts must not be handed that stack.
int gHandlerFaults = -1;

void* ScribbleOnOwnStack(void*) {
  volatile char frame[64 * 1024];
  for (size_t i = 0; i < sizeof frame; ++i) frame[i] = 0x5a;
  return nullptr;
}

int ForkWithThreadStartingHandler(void*) {
  // The listener that ended last round may still be giving back its
  // memory; the child allocates.
  (void)tavo::test::WaitUntilOtherThreadsSleep();
  int pid = fork();
  if (pid != 0) return pid;
  volatile unsigned char mine[16 * 1024];
  for (size_t i = 0; i < sizeof mine; ++i) mine[i] = static_cast<unsigned char>(i);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, ScribbleOnOwnStack, nullptr) != 0) _exit(101);
  pthread_join(thread, nullptr);
  gHandlerFaults = 0;
  for (size_t i = 0; i < sizeof mine; ++i) {
    if (mine[i] != static_cast<unsigned char>(i)) gHandlerFaults = 1;
  }
  return 0;
}

TEST(ForkOnThread, AThreadStartedByTheChildsForkHandlersHasAStackOfItsOwn) {
  // Listeners that ended leave their stacks to the C library's cache, the
  // one a new thread would be given.
  for (int round = 0; round < 3; ++round) {
    PTraceDispatcher* childDispatcher = nullptr;
    ForkOutcome got =
        ForkOnThread(0, ForkWithThreadStartingHandler, nullptr, &childDispatcher, nullptr);
    if (got.pid == 0) _exit(gHandlerFaults);
    ASSERT_GT(got.pid, 0);
    siginfo_t info{};
    ASSERT_EQ(nsw::SharedWaiter::Wait(P_PID, got.pid, &info, WEXITED, nullptr), 0);
    EXPECT_EQ(info.si_code, CLD_EXITED) << "signal " << info.si_status;
    EXPECT_EQ(info.si_status, 0) << "the handler's frame was overwritten";
  }
}

// The listener traces the exec (the child stops there) and must not keep
// the program stopped: its exit code reaches the program's wait.
TEST(ForkOnThread, AStaticProgramStartedTracedEndsWithItsExitCode) {
  PTraceDispatcher* childDispatcher = nullptr;
  ForkOutcome got = ForkOnThread(kListenSeccomp, PlainFork, nullptr, &childDispatcher, nullptr);
  if (got.pid == 0) {
    char sh[] = "sh", dashC[] = "-c", exit3[] = "exit 3";
    char* argv[] = {sh, dashC, exit3, nullptr};
    (void)DispatcherExec(childDispatcher, kExecKindExecve, -1, "/bin/busybox", argv, environ,
                         kListenSeccomp);
    _exit(100);
  }
  ASSERT_GT(got.pid, 0);
  siginfo_t info{};
  ASSERT_EQ(nsw::SharedWaiter::Wait(P_PID, got.pid, &info, WEXITED, nullptr), 0);
  EXPECT_EQ(info.si_code, CLD_EXITED);
  EXPECT_EQ(info.si_status, 3);
}

}  // namespace
