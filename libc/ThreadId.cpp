#include "libc/ThreadId.h"

#include <pthread.h>

namespace tavo::real {

constinit thread_local int gCachedThreadId [[gnu::tls_model("initial-exec")]] = 0;

namespace {

// The forking thread's cache still holds the parent's id; the fork child
// handlers that come after this one compare owners against the child's own.
void RefreshThreadIdInChild() { gCachedThreadId = raw::Gettid(); }

// Priority 101, before every other constructor of the core: child handlers
// run in the order they were registered, so this one runs first.
[[gnu::constructor(101)]] void RegisterThreadIdRefresh() {
  CurrentThreadId();
  pthread_atfork(nullptr, nullptr, RefreshThreadIdInChild);
}

}  // namespace

}  // namespace tavo::real
