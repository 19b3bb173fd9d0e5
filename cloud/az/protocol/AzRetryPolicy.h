// Retry policies of the Azure layer: after a failed attempt they say
// whether to try again and after how long. Only errors marked retryable
// (transport errors, stalls, 408, 500, 503, 504) are tried again. A
// server's Retry-After replaces the policy's wait but is bounded, so a
// server cannot hold a call without limit. Immutable; shared across threads.
#pragma once

#include <chrono>
#include <optional>

#include "cloud/az/protocol/AzOutcome.h"

namespace tavo::az {

class AzRetryPolicy {
 public:
  virtual ~AzRetryPolicy() = default;
  // attemptsMade >= 1; nullopt: give up and report the error.
  virtual std::optional<std::chrono::milliseconds> NextDelay(const AzError& error, int attemptsMade) const = 0;
};

inline constexpr std::chrono::milliseconds kMaxServerRetryDelay{30000};

// The same wait between attempts: 1 s with 5 attempts for ordinary calls,
// 64 for the long container check, 10 for put block.
class LinearRetry final : public AzRetryPolicy {
 public:
  LinearRetry(std::chrono::milliseconds delay, int maxAttempts) : delay_(delay), maxAttempts_(maxAttempts) {}
  std::optional<std::chrono::milliseconds> NextDelay(const AzError& error, int attemptsMade) const override;

 private:
  std::chrono::milliseconds delay_;
  int maxAttempts_;
};

// The downloads' exponential policy: 5 attempts with a 10 s back-off, each
// wait drawn anew within +-jitter of it (8 to 12 s), so that many downloads
// failing together do not come back together.
class ExponentialRetry final : public AzRetryPolicy {
 public:
  ExponentialRetry(std::chrono::milliseconds base, std::chrono::milliseconds jitter, int maxAttempts)
      : base_(base), jitter_(jitter), maxAttempts_(maxAttempts) {}
  std::optional<std::chrono::milliseconds> NextDelay(const AzError& error, int attemptsMade) const override;

 private:
  std::chrono::milliseconds base_, jitter_;
  int maxAttempts_;
};

// Doubling waits from first up to longest: the credentials manager's
// policy (3 attempts, 1 s to 30 s).
class DoublingRetry final : public AzRetryPolicy {
 public:
  DoublingRetry(std::chrono::milliseconds first, std::chrono::milliseconds longest, int maxAttempts)
      : first_(first), longest_(longest), maxAttempts_(maxAttempts) {}
  std::optional<std::chrono::milliseconds> NextDelay(const AzError& error, int attemptsMade) const override;

 private:
  std::chrono::milliseconds first_, longest_;
  int maxAttempts_;
};

class NoRetry final : public AzRetryPolicy {
 public:
  static const NoRetry& Instance() {
    static const NoRetry policy;
    return policy;
  }
  std::optional<std::chrono::milliseconds> NextDelay(const AzError&, int) const override { return std::nullopt; }
};

// The policies the operations use by default.
const AzRetryPolicy& DefaultRetry();      // linear, 1 s x 5
const AzRetryPolicy& PutBlockRetry();     // linear, 1 s x 10
const AzRetryPolicy& DownloadRetry();     // exponential, 10 s +- 2 s x 5
const AzRetryPolicy& LongContainerRetry();  // linear, 1 s x 64

// The reply's Retry-After wait, bounded by cap; nullopt without a usable header.
std::optional<std::chrono::milliseconds> ServerRetryDelay(const AzError& error, std::chrono::milliseconds cap);

}  // namespace tavo::az
