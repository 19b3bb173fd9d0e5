#include "tools/singletons/StaticGuard.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>

#include "libc/RealFunctions.h"
#include "libc/ThreadId.h"

namespace tavo::singletons {
namespace {

constexpr uint8_t kComplete = 1;
constexpr uint8_t kPending = 2;
constexpr uint8_t kWaiting = 4;

// The guard mutex and condition serve the guard operations and the fork
// handlers alike: the prepare handler waits on the same condition that a
// finishing initialisation broadcasts. Both are constant-initialised, so
// statics built before any constructor of the library has run work too.
pthread_mutex_t g_guard_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_guard_cond = PTHREAD_COND_INITIALIZER;

// Guards with an initialisation in flight and how many threads are in
// their acquire; guarded by g_guard_mutex. Created on first need.
using Registry = std::map<uint64_t*, int64_t>;
Registry* g_registry = nullptr;

// Held by the forking thread from the prepare handler to the parent or
// child handler, so that concurrent forks take turns. Order: fork mutex,
// then guard mutex.
pthread_mutex_t g_fork_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int32_t> g_fork_pid{0};
std::atomic<int32_t> g_fork_tid{0};
std::atomic<uint8_t> g_child_cleared{0};

uint32_t ThreadId() { return static_cast<uint32_t>(tavo::real::CurrentThreadId()); }

std::atomic_ref<uint8_t> GuardByte(uint64_t* guard) {
  return std::atomic_ref<uint8_t>(reinterpret_cast<uint8_t*>(guard)[0]);
}
uint8_t& InitByte(uint64_t* guard) { return reinterpret_cast<uint8_t*>(guard)[1]; }
std::atomic_ref<uint32_t> Owner(uint64_t* guard) {
  return std::atomic_ref<uint32_t>(reinterpret_cast<uint32_t*>(guard)[1]);
}

[[noreturn]] void Fail(const char* hook, const char* what) {
  real_fprintf(stderr, "tools/singletons: %s: Assertion `%s' failed.\n", hook, what);
  abort();
}

// Hooks name themselves in the assertion text when the mutex fails.
class HookLock {
 public:
  explicit HookLock(const char* hook) : hook_(hook) {
    if (pthread_mutex_lock(&g_guard_mutex) != 0) Fail(hook_, "failed to acquire mutex");
  }
  ~HookLock() {
    if (pthread_mutex_unlock(&g_guard_mutex) != 0) Fail(hook_, "failed to release mutex");
  }
  HookLock(const HookLock&) = delete;
  HookLock& operator=(const HookLock&) = delete;

 private:
  const char* hook_;
};

Registry& Reg() {
  if (!g_registry) g_registry = new Registry;
  return *g_registry;
}

// The guard operations proper end the process without a message when the
// mutex fails: they may run before anything else of the library works.
void LockQuiet() {
  if (pthread_mutex_lock(&g_guard_mutex) != 0) abort();
}
void UnlockQuiet() {
  if (pthread_mutex_unlock(&g_guard_mutex) != 0) abort();
}
void BroadcastQuiet() {
  if (pthread_cond_broadcast(&g_guard_cond) != 0) abort();
}

int GuardAcquireInitByte(uint64_t* guard) {
  LockQuiet();
  uint32_t self = ThreadId();
  if (!GuardByte(guard).load(std::memory_order_relaxed) && (InitByte(guard) & kPending) &&
      Owner(guard).load(std::memory_order_relaxed) == self) {
    abort();  // the initialiser re-entered its own static
  }
  for (;;) {
    // A completed once-flag reads all ones, pending bit included: the
    // guard byte decides first.
    if (GuardByte(guard).load(std::memory_order_relaxed) || (InitByte(guard) & kComplete)) {
      UnlockQuiet();
      return 0;
    }
    if (!(InitByte(guard) & kPending)) break;
    InitByte(guard) |= kWaiting;
    if (pthread_cond_wait(&g_guard_cond, &g_guard_mutex) != 0) abort();
  }
  Owner(guard).store(self, std::memory_order_relaxed);
  InitByte(guard) = kPending;
  UnlockQuiet();
  return 1;
}

void GuardReleaseInitByte(uint64_t* guard) {
  LockQuiet();
  uint8_t was = InitByte(guard);
  InitByte(guard) = kComplete;
  UnlockQuiet();
  if (was & kWaiting) BroadcastQuiet();
}

void GuardAbortInitByte(uint64_t* guard) {
  LockQuiet();
  Owner(guard).store(0, std::memory_order_relaxed);
  uint8_t was = InitByte(guard);
  InitByte(guard) = 0;
  UnlockQuiet();
  if (was & kWaiting) BroadcastQuiet();
}

void before_acquire(uint64_t* guard) {
  if (GuardByte(guard).load(std::memory_order_acquire)) return;
  HookLock lock("before_acquire");
  if (!GuardByte(guard).load(std::memory_order_relaxed)) ++Reg()[guard];
}

void after_acquire(uint64_t* guard, int result) {
  if (result != 0) return;
  HookLock lock("after_acquire");
  Reg().erase(guard);
}

void before_release(uint64_t* guard) {
  HookLock lock("before_release");
  Reg().erase(guard);
}

void before_abort(uint64_t* guard) {
  HookLock lock("before_abort");
  Registry& reg = Reg();
  auto it = reg.find(guard);
  if (it != reg.end() && --it->second <= 0) reg.erase(it);
}

}  // namespace

int GuardAcquire(uint64_t* guard) {
  if (GuardByte(guard).load(std::memory_order_acquire)) return 0;
  before_acquire(guard);
  int result = GuardAcquireInitByte(guard);
  after_acquire(guard, result);
  return result;
}

void GuardRelease(uint64_t* guard) {
  before_release(guard);
  // The guard byte is set before the init byte is released, so a reader on
  // the lock-free path that sees it set sees the finished object.
  GuardByte(guard).store(1, std::memory_order_release);
  GuardReleaseInitByte(guard);
}

void GuardAbort(uint64_t* guard) {
  before_abort(guard);
  GuardAbortInitByte(guard);
}

void GuardCompleteOnce(uint64_t* guard) {
  GuardRelease(guard);
  {
    HookLock lock("__wrap___call_once=-1");
    std::atomic_ref<uint64_t>(*guard).store(~uint64_t{0}, std::memory_order_release);
  }
  BroadcastQuiet();
}

void InstallStaticsForkHandlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  pthread_atfork(on_fork_start_wait_statics, StaticsForkParent, StaticsForkChild);
  atexit(exit_singletons);
}

long StaticsInFlight() {
  HookLock lock("StaticsInFlight");
  return g_registry ? static_cast<long>(g_registry->size()) : 0;
}

}  // namespace tavo::singletons

using namespace tavo::singletons;

void on_fork_start_wait_statics() {
  if (pthread_mutex_lock(&g_fork_mutex) != 0) Fail("on_fork_start_wait_statics", "failed to acquire mutex");
  if (pthread_mutex_lock(&g_guard_mutex) != 0) Fail("on_fork_start_wait_statics", "failed to acquire mutex");
  uint32_t self = ThreadId();
  g_fork_pid.exchange(getpid());
  g_fork_tid.exchange(static_cast<int32_t>(self));
  g_child_cleared.exchange(0);
  // Wait until no other thread is inside an initialisation; holding the
  // guard mutex afterwards keeps new ones from starting. The forking
  // thread's own initialisations are left under way.
  bool waited = true;
  while (waited && g_registry && !g_registry->empty()) {
    waited = false;
    for (const auto& entry : *g_registry) {
      // Copied: waiting releases the mutex, and the entry may go meanwhile.
      uint64_t* guard = entry.first;
      if (GuardByte(guard).load(std::memory_order_relaxed) == 0 && InitByte(guard) != 0 &&
          Owner(guard).load(std::memory_order_relaxed) != self) {
        while (GuardByte(guard).load(std::memory_order_relaxed) == 0 && InitByte(guard) != 0) {
          InitByte(guard) |= kWaiting;
          pthread_cond_wait(&g_guard_cond, &g_guard_mutex);
        }
        waited = true;  // the registry may have changed while we waited
        break;
      }
    }
  }
}

void on_fork_child_clear_statics() {
  uint8_t expected = 0;
  if (!g_child_cleared.compare_exchange_strong(expected, 1)) return;
  if (g_registry) {
    uint32_t self = ThreadId();
    for (auto it = g_registry->begin(); it != g_registry->end();) {
      uint64_t* guard = it->first;
      if (GuardByte(guard).load(std::memory_order_relaxed) == 0 && InitByte(guard) != 0) {
        Owner(guard).store(self, std::memory_order_relaxed);  // the child's only thread owns it now
        ++it;
      } else {
        it = g_registry->erase(it);
      }
    }
  }
  if (pthread_mutex_unlock(&g_guard_mutex) != 0) Fail("on_fork_child_clear_statics", "failed to release mutex");
}

void StaticsForkChild() {
  on_fork_child_clear_statics();
  g_fork_pid.exchange(0);
  g_child_cleared.exchange(0);
  g_fork_tid.exchange(0);
  if (pthread_mutex_unlock(&g_fork_mutex) != 0) Fail("StaticsForkChild", "failed to release mutex");
}

void StaticsForkParent() {
  g_child_cleared.exchange(0);
  g_fork_tid.exchange(0);
  if (pthread_mutex_unlock(&g_fork_mutex) != 0) Fail("StaticsForkParent", "failed to release mutex");
  if (pthread_mutex_unlock(&g_guard_mutex) != 0) Fail("StaticsForkParent", "failed to release mutex");
}

void exit_singletons() {
  HookLock lock("exit_singletons");
  delete g_registry;
  g_registry = nullptr;
}
