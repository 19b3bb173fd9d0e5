// How a GCS call retries: a limited count of transient failures (408, 429,
// 5xx, transport failures) is tolerated, with an exponential back-off
// between attempts; a server's Retry-After replaces the back-off, bounded
// by maxServerDelay so that a server cannot hold a thread without limit.
// Immutable; shared across threads.
#pragma once

#include <chrono>
#include <optional>

#include "cloud/gs/protocol/GsOutcome.h"

namespace tavo::gs {

struct GsRetrySettings {
  int maxTransientFailures = 1;                  // failures tolerated; one more ends the call
  std::chrono::milliseconds initialDelay{0};
  std::chrono::milliseconds maxDelay{100};
  double multiplier = 1.2;
  std::chrono::milliseconds maxServerDelay{20000};
};

class GsRetryPolicy {
 public:
  explicit GsRetryPolicy(GsRetrySettings s = {}) : s_(s) {}
  // failures >= 1: the transient failures of this call so far, this one
  // included. nullopt: give up and report the error.
  std::optional<std::chrono::milliseconds> NextDelay(const GsError& error, int failures) const;
  const GsRetrySettings& settings() const { return s_; }
  // A policy that never retries.
  static const GsRetryPolicy& None();

 private:
  GsRetrySettings s_;
};

}  // namespace tavo::gs
