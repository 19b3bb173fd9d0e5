// Fork-safe once-call for the library's own code, in place of
// std::call_once (whose pthread_once state a fork can leave stuck).
//
// CallOnce(flag, fn) runs fn exactly once per flag across all threads; a
// thread that comes while another runs fn waits for its outcome. When fn
// throws, the exception reaches the caller and a later call runs fn again.
// After completion the flag's word reads all ones and calls return at once.
// Thread-safe; fn may itself use statics and other once-flags.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "tools/singletons/StaticGuard.h"

namespace tavo {

struct OnceFlag {
  uint64_t word = 0;
};

template <typename Fn>
void CallOnce(OnceFlag& flag, Fn&& fn) {
  uint64_t* guard = &flag.word;
  if (std::atomic_ref<uint8_t>(reinterpret_cast<uint8_t*>(guard)[0]).load(std::memory_order_acquire)) {
    return;
  }
  if (!singletons::GuardAcquire(guard)) return;
  try {
    std::forward<Fn>(fn)();
  } catch (...) {
    singletons::GuardAbort(guard);
    throw;
  }
  singletons::GuardCompleteOnce(guard);
}

}  // namespace tavo
