#include "interpose/ptrace/LaunchAffinity.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "interpose/ptrace/wait/SharedWaiter.h"
#include "libc/ThreadId.h"

namespace {

enum PinState { kNotPinned = 0, kPinned = 1, kReleased = 2 };

// The launching thread's mask, written before any thread that reads it
// exists (they are started after the pin).
cpu_set_t gSavedMask;
int gLaunchingTid = 0;
std::atomic<int> gState{kNotPinned};

// The kernel's call itself: async-signal-safe, and tid 0 is the caller.
void SetMask(int tid) {
  (void)syscall(SYS_sched_setaffinity, tid, sizeof gSavedMask, &gSavedMask);
}

}  // namespace

bool PinLaunchToThisCpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0 || sched_getaffinity(0, sizeof gSavedMask, &gSavedMask) != 0) return false;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return false;
  gLaunchingTid = tavo::real::CurrentThreadId();
  gState.store(kPinned);
  return true;
}

void UnpinLaunchedChild() {
  if (gState.load() == kNotPinned) return;
  SetMask(0);
  gState.store(kNotPinned);
}

void ReleaseLaunchPin(int child) {
  if (gState.load() == kNotPinned) return;
  SetMask(0);
  if (child > 0) SetMask(child);
  int pinned = kPinned;
  if (!gState.compare_exchange_strong(pinned, kReleased)) return;
  SetMask(gLaunchingTid);
  if (nsw::SharedWaiter* waiter = nsw::SharedWaiter::Existing()) {
    if (int tid = waiter->eventThreadTid.load(); tid > 0) SetMask(tid);
    if (int tid = waiter->forkThreadTid.load(); tid > 0) SetMask(tid);
  }
}
