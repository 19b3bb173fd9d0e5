#include "libc/ProcessId.h"

#include <pthread.h>
#include <sched.h>

#include "libc/RawSyscall.h"

namespace tavo::real {

namespace {

// Zero while unknown to the thread. Thread-local rather than process-wide
// because a vfork child writes its parent's memory: only the vforking
// thread, which waits, may ever hold the child's id. Initial-exec, so that
// reading it never calls into the dynamic loader.
constinit thread_local int gCachedProcessId [[gnu::tls_model("initial-exec")]] = 0;

// Cleared when a clone makes a process whose thread-locals the cache cannot
// speak for; read with relaxed order, as the clone that clears it happens
// on the thread that reads it next.
constinit bool gCacheable = true;

int KernelProcessId() { return static_cast<int>(raw::Syscall(SYS_getpid)); }

// Priority 101, before every other constructor of the core but the thread
// id cache's: child handlers run in the order they were registered, so the
// core's own ones that compare owners find the child's id.
[[gnu::constructor(101)]] void RegisterProcessIdRefresh() {
  pthread_atfork(nullptr, nullptr, ForgetProcessId);
}

}  // namespace

int CurrentProcessId() {
  if (!__atomic_load_n(&gCacheable, __ATOMIC_RELAXED)) return KernelProcessId();
  int pid = gCachedProcessId;
  if (pid == 0) {
    pid = KernelProcessId();
    gCachedProcessId = pid;
  }
  return pid;
}

void ForgetProcessId() { gCachedProcessId = 0; }

void PrepareProcessIdForClone(int flags) {
  if (flags & CLONE_THREAD) return;  // the same process
  const bool waitsOnOurs = (flags & CLONE_VFORK) && !(flags & CLONE_SETTLS);
  if ((flags & CLONE_VM) && !waitsOnOurs) __atomic_store_n(&gCacheable, false, __ATOMIC_RELAXED);
  ForgetProcessId();
}

}  // namespace tavo::real
