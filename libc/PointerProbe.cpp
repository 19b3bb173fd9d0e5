#include "libc/PointerProbe.h"

#include <errno.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "libc/RealFunctions.h"

namespace {

constexpr uintptr_t kPage = 4096;

// The way back out of a probe that faulted; null while no probe runs on
// the thread. Volatile: the handler reads it, so the stores around a probe
// must not be merged away.
thread_local sigjmp_buf* volatile t_probeExit = nullptr;

std::atomic<bool> g_installed{false};
std::mutex g_installMutex;

// The action that faults outside a probe go to: the one found at install,
// later the program's. Two slots, so that the handler always reads a whole
// record: a writer fills the slot not in use (under g_installMutex) and
// then switches g_chainSlot to it.
struct sigaction g_chain[2];
std::atomic<int> g_chainSlot{0};

// A fault inside a probe returns from the probe; any other fault is the
// program's and goes to the handler it had before, or ends the process as
// it would have without us (the default action, on the repeated fault).
void OnSegv(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* exit = t_probeExit) {
    t_probeExit = nullptr;
    siglongjmp(*exit, 1);
  }
  const struct sigaction& chain = g_chain[g_chainSlot.load(std::memory_order_acquire)];
  if (chain.sa_flags & SA_SIGINFO) {
    chain.sa_sigaction(sig, info, context);
    return;
  }
  if (chain.sa_handler != SIG_DFL && chain.sa_handler != SIG_IGN) {
    chain.sa_handler(sig);
    return;
  }
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  (void)real_sigaction(SIGSEGV, &dfl, nullptr);
}

// Runs touch() with faults turned into a false answer. SA_NODEFER keeps
// SIGSEGV unblocked in the handler, so jumping out of it needs no mask
// restore (and no system call per probe).
template <typename Touch>
bool Guarded(Touch touch) {
  EnsureSegvHandlerInstalled();
  sigjmp_buf exit;
  sigjmp_buf* volatile outer = t_probeExit;
  if (sigsetjmp(exit, 0) != 0) {
    t_probeExit = outer;
    return false;
  }
  t_probeExit = &exit;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  touch();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_probeExit = outer;
  return true;
}

// Calls touch(page address) for the first byte and one byte of every
// further page of the range.
template <typename Touch>
bool EachPage(const void* buffer, size_t length, Touch touch) {
  if (length == 0) return true;
  if (!buffer) return false;
  uintptr_t first = reinterpret_cast<uintptr_t>(buffer);
  uintptr_t last = first + length - 1;
  if (last < first) return false;  // wraps around the address space
  return Guarded([&] {
    for (uintptr_t at = first;;) {
      touch(reinterpret_cast<char*>(at));
      uintptr_t next = (at & ~(kPage - 1)) + kPage;
      if (next <= at || next > last) break;
      at = next;
    }
  });
}

}  // namespace

void EnsureSegvHandlerInstalled() {
  if (g_installed.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> guard(g_installMutex);
  if (g_installed.load(std::memory_order_relaxed)) return;
  struct sigaction sa = {};
  sa.sa_sigaction = OnSegv;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  if (real_sigaction(SIGSEGV, &sa, &g_chain[0]) != 0) return;
  g_installed.store(true, std::memory_order_release);
}

bool ExchangeSegvChainTarget(const struct sigaction* action, struct sigaction* old) {
  EnsureSegvHandlerInstalled();
  if (!g_installed.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> guard(g_installMutex);
  int current = g_chainSlot.load(std::memory_order_relaxed);
  struct sigaction before = g_chain[current];
  if (action) {
    g_chain[1 - current] = *action;
    g_chainSlot.store(1 - current, std::memory_order_release);
  }
  if (old) *old = before;
  return true;
}

bool ProbeString(const char* text, size_t limit) {
  if (!text) return false;
  return Guarded([&] {
    const volatile char* p = text;
    for (size_t i = 0; i < limit && p[i] != '\0'; ++i) {
    }
  });
}

bool ProbeReadableRange(const void* buffer, size_t length) {
  return EachPage(buffer, length, [](char* p) { (void)*static_cast<volatile char*>(p); });
}

bool ProbeWritableRange(void* buffer, size_t length) {
  // An atomic add of 0 needs write access but changes nothing, even while
  // another thread writes the same byte.
  return EachPage(buffer, length, [](char* p) { __atomic_fetch_add(p, 0, __ATOMIC_RELAXED); });
}

bool ProbeIovecArray(const struct iovec* iov, int count, bool writable) {
  if (count <= 0 || count > IOV_MAX) return true;
  if (!ProbeReadableRange(iov, sizeof(struct iovec) * static_cast<size_t>(count))) return false;
  for (int i = 0; i < count; ++i) {
    bool ok = writable ? ProbeWritableRange(iov[i].iov_base, iov[i].iov_len)
                       : ProbeReadableRange(iov[i].iov_base, iov[i].iov_len);
    if (!ok) return false;
  }
  return true;
}
