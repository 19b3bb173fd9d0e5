// Children reaped by waitpid through the wait emulation against the C
// library's own waitpid: each round forks a child that exits at once and
// waits for it, 1,000 times. Prints both times and their ratio (goal: 1.5
// or below).
//   bench_WaitEmulation [children]
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "interpose/ptrace/wait/SharedWaiter.h"

namespace {

double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

template <class Reap>
double Run(int children, Reap reap) {
  double t0 = Now();
  for (int i = 0; i < children; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    if (pid < 0 || !reap(pid)) {
      fprintf(stderr, "child %d was not reaped\n", i);
      exit(1);
    }
  }
  return Now() - t0;
}

}  // namespace

int main(int argc, char** argv) {
  int children = argc > 1 ? atoi(argv[1]) : 1000;
  double libc = Run(children, [](pid_t pid) {
    int status;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status);
  });
  double emulated = Run(children, [](pid_t pid) {
    siginfo_t info{};
    return nsw::SharedWaiter::Wait(P_PID, pid, &info, WEXITED, nullptr) == 0 && info.si_pid == pid &&
           info.si_code == CLD_EXITED;
  });
  printf("children %d\nC library waitpid: %.3f s (%.1f us each)\nemulated waitpid:  %.3f s (%.1f us each)\n",
         children, libc, libc / children * 1e6, emulated, emulated / children * 1e6);
  printf("ratio %.2f (goal <= 1.5)\n", emulated / libc);
  return 0;
}
