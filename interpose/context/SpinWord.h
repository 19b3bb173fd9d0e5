// SpinWord: a 32-bit spin lock whose waiters yield the processor between
// attempts. It guards the directory listings, whose critical sections are
// short except while a refresh reads a cloud directory; it needs no
// allocation and no C library lock, and a forked child finds it as memory.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

class SpinWord {
 public:
  void lock() {
    uint32_t expected = 0;
    while (!word_.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      expected = 0;
      sched_yield();
    }
  }
  void unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};
