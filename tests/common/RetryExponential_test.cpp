#include "common/RetryExponential.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records sleeps, shared cooldowns and log lines instead of waiting.
struct RecordingHooks : RetryHooks {
  std::vector<int> sleeps;
  std::vector<std::string> lines;
  int cooldowns = 0;
  void Sleep(int ms) override { sleeps.push_back(ms); }
  void Log(const char* text) override { lines.emplace_back(text); }
  void Cooldown(const std::function<void()>&) override { ++cooldowns; }
};

// Restores the process-wide factor after a test that changes it.
struct ScopedRetryFactor {
  explicit ScopedRetryFactor(float f) { SetRetryFactor(f); }
  ~ScopedRetryFactor() { SetRetryFactor(1.0f); }
};

}  // namespace

// The policies of an upload share a cooldown; their delays used to stay at
// the first value there, so 64 attempts were over in under a second.
TEST(RetryExponential, DelaysGrowByMultiplierUpToCapWithJitter) {
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "with a shared state" : "alone");
    RecordingHooks hooks;
    RetryExponential retry("S3UploadFileHandler::UploadChunk::UploadPart", 8, 10, 1000,
                           shared ? std::make_shared<RetryExponential::SharedRetryState>() : nullptr);
    retry.SetHooksForTesting(&hooks);
    const int nominal[] = {10, 30, 90, 270, 810, 1000, 1000, 1000};
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(retry.CurrentDelayMs(), nominal[i]);
      ASSERT_TRUE(retry.NextAttempt());
    }
    EXPECT_FALSE(retry.NextAttempt());
    ASSERT_EQ(hooks.lines.size(), 8u);
    // Alone the policy sleeps; shared, it waits in the cooldown instead.
    EXPECT_EQ(hooks.sleeps.size(), shared ? 0u : 8u);
    EXPECT_EQ(hooks.cooldowns, shared ? 8 : 0);
    for (int i = 0; i < 8; ++i) {
      int delay = std::stoi(hooks.lines[i].substr(hooks.lines[i].find("after ") + 6));
      EXPECT_GE(delay, nominal[i] * 7 / 10) << i;
      EXPECT_LE(delay, nominal[i] * 13 / 10) << i;
      if (!shared) {
        EXPECT_EQ(hooks.sleeps[i], delay) << i;
      }
      EXPECT_EQ(hooks.lines[i], "S3UploadFileHandler::UploadChunk::UploadPart: Retrying after " +
                                    std::to_string(delay) + "ms (" + std::to_string(i + 1) + " of 8)");
    }
  }
}

TEST(RetryExponential, JitterStaysWithinThirtyPercent) {
  bool below = false, above = false;
  for (int i = 0; i < 2000; ++i) {
    int d = RetryExponential::Jitter(1000);
    ASSERT_GE(d, 700);
    ASSERT_LT(d, 1300);
    below |= d < 900;
    above |= d > 1100;
  }
  EXPECT_TRUE(below && above);  // it spreads, rather than returning the delay
  EXPECT_EQ(RetryExponential::Jitter(0), 0);
}

TEST(RetryExponential, RetryFactorScalesLimits) {
  struct Case {
    float factor;
    int attempts;
    int limit;
  } cases[] = {{1.0f, 64, 64}, {2.0f, 5, 10}, {0.5f, 5, 2}, {0.1f, 5, 0}};
  for (const auto& c : cases) {
    ScopedRetryFactor factor(c.factor);
    RetryExponential retry("r", c.attempts, 10, 1000);
    EXPECT_EQ(retry.AttemptLimit(), c.limit) << c.factor;
  }
  ScopedRetryFactor factor(0.1f);
  RecordingHooks hooks;
  RetryExponential none("r", 5, 10, 1000);
  none.SetHooksForTesting(&hooks);
  EXPECT_FALSE(none.NextAttempt());
  int runs = 0;
  EXPECT_EQ(none.RetryUntil([&] { return ++runs; }, [](int) { return false; }), 1);
  EXPECT_TRUE(hooks.sleeps.empty());
}

TEST(RetryExponential, ThrottledAttemptsHaveTheirOwnDoubleLimit) {
  RecordingHooks hooks;
  RetryExponential retry("r", 2, 1, 1);
  retry.SetHooksForTesting(&hooks);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(retry.NextAttempt(RetryExponential::kThrottled)) << i;
  EXPECT_FALSE(retry.NextAttempt(RetryExponential::kThrottled));
  EXPECT_FALSE(retry.NextAttempt(RetryExponential::kOrdinaryFailure));  // either limit stops
}

TEST(RetryExponential, RetryUntilRunsAtMostTheLimit) {
  RecordingHooks hooks;
  RetryExponential retry("fetchChunk<S3Client>::GetObject", 64, 10, 1000);
  retry.SetHooksForTesting(&hooks);
  int runs = 0;
  int last = retry.RetryUntil([&] { return ++runs; }, [](int) { return false; });
  EXPECT_EQ(runs, 64);
  EXPECT_EQ(last, 64);
  ASSERT_EQ(hooks.lines.size(), 63u);
  EXPECT_NE(hooks.lines.front().find("(2 of 64)"), std::string::npos);
  EXPECT_NE(hooks.lines.back().find("(64 of 64)"), std::string::npos);

  runs = 0;
  EXPECT_EQ(retry.RetryUntil([&] { return ++runs; }, [](int n) { return n == 3; }), 3);
}

TEST(RetryExponential, AServerWaitOutsideTheAttemptsHasItsOwnBound) {
  RecordingHooks hooks;
  RetryExponential retry("S3::UploadPartCopy", 2, 10, 1000);
  retry.SetHooksForTesting(&hooks);
  // Twice the attempt limit of server waits, capped like any server wait;
  // none of them uses up an attempt.
  EXPECT_TRUE(retry.WaitAsServerAsks(2000));
  EXPECT_EQ(retry.AttemptsMade(), 0);
  EXPECT_TRUE(retry.NextAttempt()) << "the ordinary attempts are all still there";
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(retry.WaitAsServerAsks(60000)) << i;
  EXPECT_FALSE(retry.WaitAsServerAsks(2000)) << "a server that keeps asking is given up on";
  EXPECT_EQ(hooks.sleeps.front(), 2000);
  EXPECT_EQ(hooks.sleeps.back(), 20000);
  EXPECT_NE(hooks.lines[0].find("Retrying after 2000ms"), std::string::npos);
  EXPECT_EQ(retry.AttemptsMade(), 1);
}

TEST(RetryExponential, ServerDelayOverridesAndCountsAsAnAttempt) {
  RecordingHooks hooks;
  RetryExponential retry("S3::PutObject", 4, 10, 1000);
  retry.SetHooksForTesting(&hooks);
  int runs = 0;
  // The server asks for 250 ms, then for a minute (capped at 20 s) every
  // time: the budget of four attempts ends the loop.
  std::function<int64_t(const int&)> hook = [](const int& n) -> int64_t { return n == 1 ? 250 : 60000; };
  int last = retry.RetryUntil([&] { return ++runs; }, [](int) { return false; }, hook);
  EXPECT_EQ(last, 4);
  EXPECT_EQ(hooks.sleeps, (std::vector<int>{250, 20000, 20000}));
  EXPECT_EQ(hooks.lines[0], "S3::PutObject: Retrying after 250ms (2 of 4), cooldown overridden by caller");
  EXPECT_EQ(retry.AttemptsMade(), 4);

  // A hook answering -1 leaves the policy in charge.
  runs = 0;
  std::function<int64_t(const int&)> none = [](const int&) -> int64_t { return -1; };
  EXPECT_EQ(retry.RetryUntil([&] { return ++runs; }, [](int) { return false; }, none), 4);

  // A date that has passed asks for a negative wait: the next attempt goes
  // at once, and the line says 0 ms.
  hooks.sleeps.clear();
  hooks.lines.clear();
  runs = 0;
  std::function<int64_t(const int&)> past = [](const int&) -> int64_t { return -30000; };
  EXPECT_EQ(retry.RetryUntil([&] { return ++runs; }, [](int) { return false; }, past), 4);
  EXPECT_TRUE(hooks.sleeps.empty());
  ASSERT_EQ(hooks.lines.size(), 3u);
  EXPECT_EQ(hooks.lines[0], "S3::PutObject: Retrying after 0ms (2 of 4), cooldown overridden by caller");
}

// Two part uploads of one file: the one whose own delay is short still waits
// for the deadline the other one set.
TEST(RetryExponential, SharedStateHoldsEveryPolicyToTheLatestDeadline) {
  auto shared = std::make_shared<RetryExponential::SharedRetryState>();
  RetryExponential slow("part1", 3, 200, 1000, shared);
  RetryExponential fast("part2", 3, 1, 1000, shared);

  std::thread first([&] { EXPECT_TRUE(slow.NextAttempt()); });
  while (!shared->cooling.load()) std::this_thread::yield();
  int64_t deadline;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    deadline = shared->nextAllowedUs;
  }
  EXPECT_TRUE(fast.NextAttempt());
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_GE(now, deadline);
  first.join();
  EXPECT_FALSE(shared->cooling.load());
  EXPECT_EQ(fast.CurrentDelayMs(), 3) << "its own delay grows as it would alone";
}

// A server's wait held by one part of an upload holds the others too.
TEST(RetryExponential, AServerWaitHoldsTheWholeUpload) {
  auto shared = std::make_shared<RetryExponential::SharedRetryState>();
  RetryExponential throttled("part1", 3, 10, 1000, shared);
  RetryExponential other("part2", 3, 1, 1000, shared);
  auto before = std::chrono::steady_clock::now();
  std::thread first([&] { EXPECT_TRUE(throttled.WaitAsServerAsks(150)); });
  for (int i = 0; i < 100 && !shared->cooling.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(shared->cooling.load()) << "the server's wait set the shared deadline";
  EXPECT_TRUE(other.NextAttempt());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(150));
  first.join();
  EXPECT_EQ(throttled.AttemptsMade(), 0) << "a server's wait uses no attempt";
}
