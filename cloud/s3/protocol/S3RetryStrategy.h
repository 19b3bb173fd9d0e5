// The S3 layer's own per-call retry strategy: after a failed attempt it
// says whether to try again and how long to wait. The client set-up picks
// one for the client; a call may bring its own. A server's Retry-After
// (429 or 503) replaces the back-off, bounded by maxServerDelay, so a server
// cannot hold a thread without limit. Strategies are immutable and shared
// across threads.
#pragma once

#include <chrono>
#include <optional>

#include "cloud/s3/protocol/S3Outcome.h"

namespace tavo::s3 {

class S3RetryStrategy {
 public:
  virtual ~S3RetryStrategy() = default;
  // attemptsMade >= 1. nullopt: give up and report the error.
  virtual std::optional<std::chrono::milliseconds> NextDelay(const S3Error& error, int attemptsMade) const = 0;
};

struct BackoffSettings {
  int maxAttempts = 3;                                  // total attempts, first included
  std::chrono::milliseconds initialDelay{25};
  std::chrono::milliseconds maxDelay{2000};
  double multiplier = 3.0;
  std::chrono::milliseconds maxServerDelay{20000};      // bound of a server's Retry-After
};

// Retries errors marked retryable with exponential back-off; Retry-After,
// when the reply carries one, decides the wait (up to maxServerDelay).
class BackoffRetryStrategy final : public S3RetryStrategy {
 public:
  explicit BackoffRetryStrategy(BackoffSettings s = {}) : s_(s) {}
  std::optional<std::chrono::milliseconds> NextDelay(const S3Error& error, int attemptsMade) const override;
  const BackoffSettings& settings() const { return s_; }

 private:
  BackoffSettings s_;
};

class NoRetryStrategy final : public S3RetryStrategy {
 public:
  std::optional<std::chrono::milliseconds> NextDelay(const S3Error&, int) const override { return std::nullopt; }
};

// The reply's Retry-After wait, bounded by cap; nullopt without a usable header.
std::optional<std::chrono::milliseconds> ServerRetryDelay(const S3Error& error, std::chrono::milliseconds cap);

}  // namespace tavo::s3
