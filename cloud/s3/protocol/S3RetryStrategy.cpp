#include "cloud/s3/protocol/S3RetryStrategy.h"

#include <algorithm>
#include <cmath>

#include "cloud/http/RetryAfter.h"

namespace tavo::s3 {

std::optional<std::chrono::milliseconds> ServerRetryDelay(const S3Error& error, std::chrono::milliseconds cap) {
  const std::string* v = error.Header("retry-after");
  if (!v) return std::nullopt;
  auto d = http::ParseRetryAfterValue(*v);
  if (!d) return std::nullopt;
  return std::min(*d, cap);
}

std::optional<std::chrono::milliseconds> BackoffRetryStrategy::NextDelay(const S3Error& error,
                                                                        int attemptsMade) const {
  if (!error.retryable || attemptsMade >= s_.maxAttempts) return std::nullopt;
  if (auto server = ServerRetryDelay(error, s_.maxServerDelay)) return *server;
  double d = s_.initialDelay.count() * std::pow(s_.multiplier, std::max(0, attemptsMade - 1));
  d = std::min<double>(d, s_.maxDelay.count());
  return std::chrono::milliseconds(static_cast<long long>(d));
}

}  // namespace tavo::s3
