#include "interpose/context/descriptors/SlotLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Threads that contend all the time, some of them sleeping in the kernel
// while another holds the lock, still see every increment of the others.
TEST(SlotLock, ExcludesUnderContention) {
  SlotLock lock;
  long counter = 0;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SlotLock> hold(lock);
        ++counter;
        if (i % 1000 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
}

// A waiter sleeps while the holder keeps the lock, and goes on once it is
// released.
TEST(SlotLock, WaiterGoesOnAfterALongHold) {
  SlotLock lock;
  lock.lock();
  std::atomic<bool> entered{false};
  std::thread waiter([&] {
    std::lock_guard<SlotLock> hold(lock);
    entered = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(entered.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(entered.load());
}

}  // namespace
