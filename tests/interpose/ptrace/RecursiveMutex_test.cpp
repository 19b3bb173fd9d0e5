// The tracer's re-entrant lock: held until unlocked as often as locked,
// and misuse reported without stopping the program.
#include "interpose/ptrace/RecursiveMutex.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

namespace {

TEST(RecursiveMutex, ThreeLocksNeedThreeUnlocksBeforeAnotherThreadGetsIt) {
  RecursiveMutex m;
  std::atomic<int> stage{0};
  m.Lock();
  m.Lock();
  m.Lock();
  std::thread other([&] {
    m.Lock();
    stage = 1;
    m.Unlock();
  });
  for (int unlocks = 0; unlocks < 2; ++unlocks) {
    m.Unlock();
    EXPECT_EQ(stage.load(), 0);
    EXPECT_TRUE(m.OwnedByCaller());
  }
  m.Unlock();
  other.join();
  EXPECT_EQ(stage.load(), 1);
  EXPECT_FALSE(m.OwnedByCaller());
}

TEST(RecursiveMutex, MisuseIsReportedAndTheLockStaysUsable) {
  RecursiveMutex m;
  char object[32];
  snprintf(object, sizeof object, "%p", static_cast<void*>(&m));
  const std::string pid = std::to_string(getpid());
  testing::internal::CaptureStderr();
  m.Unlock();
  std::string zero = testing::internal::GetCapturedStderr();
  EXPECT_EQ(zero.rfind("Trying to unlock when count is zero! Pid " + pid + " 0x", 0), 0u) << zero;
  EXPECT_NE(zero.find(std::string("Object ") + object + "\n"), std::string::npos) << zero;

  m.Lock();  // still free after the refused unlock
  testing::internal::CaptureStderr();
  std::thread([&] { m.Unlock(); }).join();
  std::string mismatch = testing::internal::GetCapturedStderr();
  EXPECT_EQ(mismatch.rfind("Trying to unlock when owner mismatch! My Pid " + pid + " 0x", 0), 0u)
      << mismatch;
  EXPECT_NE(mismatch.find(". \n"), std::string::npos);
  EXPECT_EQ(m.Count(), 0);
}

}  // namespace
