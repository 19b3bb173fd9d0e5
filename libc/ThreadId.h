// The calling thread's kernel id without a system call on the hot path: the
// first call of each thread asks the kernel and keeps the answer in a
// thread-local (initial-exec, so reading it never calls into the dynamic
// loader). A forked child gets its own id before any other fork child
// handler of the core runs. A vfork child shares its parent thread's
// thread-locals and must not fill them: real_vfork fills the cache first.
// Safe on any thread and in signal handlers; nothing allocates.
#pragma once

#include "libc/RawSyscall.h"

namespace tavo::real {

// Zero until the thread's first CurrentThreadId. Declared constinit so that
// users read it directly: without it each access calls a wrapper that looks
// for an initialiser, a name the loader searches every object for at start.
extern constinit thread_local int gCachedThreadId [[gnu::tls_model("initial-exec")]];

inline int CurrentThreadId() {
  int tid = gCachedThreadId;
  if (tid == 0) {
    tid = raw::Gettid();
    gCachedThreadId = tid;
  }
  return tid;
}

}  // namespace tavo::real
