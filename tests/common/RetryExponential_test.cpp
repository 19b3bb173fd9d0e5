#include "common/RetryExponential.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Records sleeps and log lines instead of waiting.
struct RecordingHooks : RetryHooks {
  std::vector<int> sleeps;
  std::vector<std::string> lines;
  void Sleep(int ms) override { sleeps.push_back(ms); }
  void Log(const char* text) override { lines.emplace_back(text); }
};

// Restores the process-wide factor after a test that changes it.
struct ScopedRetryFactor {
  explicit ScopedRetryFactor(float f) { SetRetryFactor(f); }
  ~ScopedRetryFactor() { SetRetryFactor(1.0f); }
};

}  // namespace

TEST(RetryExponential, DelaysGrowByMultiplierUpToCapWithJitter) {
  RecordingHooks hooks;
  RetryExponential retry("S3UploadFileHandler::UploadChunk::UploadPart", 8, 10, 1000);
  retry.SetHooksForTesting(&hooks);
  const int nominal[] = {10, 30, 90, 270, 810, 1000, 1000, 1000};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(retry.CurrentDelayMs(), nominal[i]);
    ASSERT_TRUE(retry.NextAttempt());
  }
  EXPECT_FALSE(retry.NextAttempt());
  ASSERT_EQ(hooks.sleeps.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_GE(hooks.sleeps[i], nominal[i] * 7 / 10) << i;
    EXPECT_LE(hooks.sleeps[i], nominal[i] * 13 / 10) << i;
    EXPECT_EQ(hooks.lines[i], "S3UploadFileHandler::UploadChunk::UploadPart: Retrying after " +
                                  std::to_string(hooks.sleeps[i]) + "ms (" + std::to_string(i + 1) +
                                  " of 8)");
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
  EXPECT_EQ(fast.CurrentDelayMs(), 1);  // the shared path does not grow the delay
}
