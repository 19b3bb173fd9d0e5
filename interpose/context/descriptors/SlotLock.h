// SlotLock: the lock of a descriptor number's slot. Every close of a local
// descriptor takes and releases one, almost always uncontended, so both
// are a single atomic instruction inline; a waiter sleeps in the kernel
// (the holder may be a cloud open that takes seconds). The three states
// are free, held, and held with sleepers; only a release that saw
// sleepers asks the kernel to wake one. No allocation and no C library
// call: a forked child finds it as memory.
#pragma once

#include <linux/futex.h>

#include <atomic>
#include <cstdint>

#include "libc/RawSyscall.h"

class SlotLock {
 public:
  void lock() {
    uint32_t expected = kFree;
    if (!word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) [[unlikely]]
      LockContended(expected);
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kSleepers) [[unlikely]]
      (void)tavo::raw::Syscall(SYS_futex, reinterpret_cast<long>(&word_), FUTEX_WAKE_PRIVATE, 1);
  }

 private:
  static constexpr uint32_t kFree = 0;
  static constexpr uint32_t kHeld = 1;
  static constexpr uint32_t kSleepers = 2;

  // Marks the word as having sleepers and sleeps until a release; whoever
  // takes it after a sleep keeps the mark, since others may still sleep.
  [[gnu::noinline]] void LockContended(uint32_t seen) {
    if (seen != kSleepers) seen = word_.exchange(kSleepers, std::memory_order_acquire);
    while (seen != kFree) {
      (void)tavo::raw::Syscall(SYS_futex, reinterpret_cast<long>(&word_), FUTEX_WAIT_PRIVATE,
                               kSleepers, 0);
      seen = word_.exchange(kSleepers, std::memory_order_acquire);
    }
  }

  std::atomic<uint32_t> word_{kFree};
};
