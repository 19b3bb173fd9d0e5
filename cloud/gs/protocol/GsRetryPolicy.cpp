/*
 * Decides whether a failed call is tried again and after what wait.
 */
#include "cloud/gs/protocol/GsRetryPolicy.h"

#include <algorithm>
#include <cmath>

#include "cloud/http/RetryAfter.h"

namespace tavo::gs {

std::optional<std::chrono::milliseconds> GsRetryPolicy::NextDelay(const GsError& error, int failures) const {
  // With a limit of 1, the first failure gets a delay and the second ends the call.
  if (!error.retryable || failures > s_.maxTransientFailures) return std::nullopt;
  if (const std::string* v = error.Header("retry-after")) {
    if (auto d = http::ParseRetryAfterValue(*v)) return std::min(*d, s_.maxServerDelay);
  }
  // With 100 ms, multiplier 2 and a 250 ms cap, the waits are 100, 200, 250. An unreadable
  // Retry-After also ends up here.
  double d = s_.initialDelay.count() * std::pow(s_.multiplier, std::max(0, failures - 1));
  d = std::min<double>(d, s_.maxDelay.count());
  return std::chrono::milliseconds(static_cast<long long>(d));
}

const GsRetryPolicy& GsRetryPolicy::None() {
  static const GsRetryPolicy none(GsRetrySettings{0});
  return none;
}

}  // namespace tavo::gs
