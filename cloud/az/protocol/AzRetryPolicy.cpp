/*
 * Decides whether and when a failed call is tried again. The three policies here open with the
 * same two steps: give up if the error is not retryable or the attempts are used up, then let a
 * usable Retry-After override their own wait. attemptsMade includes the first try, so a limit of 5
 * allows four waits.
 */
#include "cloud/az/protocol/AzRetryPolicy.h"

#include <algorithm>
#include <random>

#include "cloud/http/RetryAfter.h"

namespace tavo::az {

using std::chrono::milliseconds;

// A header that cannot be parsed counts as absent, so the policy's own wait applies. With the 30 s
// cap, a request for 120 s is cut to 30 s.
std::optional<milliseconds> ServerRetryDelay(const AzError& error, milliseconds cap) {
  const std::string* v = error.Header("retry-after");
  if (!v) return std::nullopt;
  auto d = http::ParseRetryAfterValue(*v);
  if (!d) return std::nullopt;
  return std::min(*d, cap);
}

std::optional<milliseconds> LinearRetry::NextDelay(const AzError& error, int attemptsMade) const {
  if (!error.retryable || attemptsMade >= maxAttempts_) return std::nullopt;
  if (auto server = ServerRetryDelay(error, kMaxServerRetryDelay)) return *server;
  return delay_;
}

std::optional<milliseconds> ExponentialRetry::NextDelay(const AzError& error, int attemptsMade) const {
  if (!error.retryable || attemptsMade >= maxAttempts_) return std::nullopt;
  if (auto server = ServerRetryDelay(error, kMaxServerRetryDelay)) return *server;
  // A small generator: the cloud engine is loaded with dlopen, where the
  // static TLS room is a few KiB, and a thread_local mt19937 (5000 bytes)
  // made the load fail.
  thread_local std::minstd_rand rng(std::random_device{}());
  std::uniform_int_distribution<long long> pick(base_.count() - jitter_.count(), base_.count() + jitter_.count());
  // A jitter larger than the base can draw a negative number, which becomes no wait.
  return milliseconds(std::max(0LL, pick(rng)));
}

std::optional<milliseconds> DoublingRetry::NextDelay(const AzError& error, int attemptsMade) const {
  if (!error.retryable || attemptsMade >= maxAttempts_) return std::nullopt;
  if (auto server = ServerRetryDelay(error, kMaxServerRetryDelay)) return *server;
  milliseconds wait = first_;
  // With 1 s and 30 s, the first failure waits 1 s, the third 4 s, and the sixth reaches 32 s and
  // is cut to 30 s. Stopping at longest_ also keeps a high attempt count from overflowing the
  // product.
  for (int i = 1; i < attemptsMade && wait < longest_; ++i) wait *= 2;
  return std::min(wait, longest_);
}

// Function-local statics are built once, even under concurrent first calls, so the references can
// be kept and shared.
const AzRetryPolicy& DefaultRetry() {
  static const LinearRetry policy(milliseconds(1000), 5);
  return policy;
}
const AzRetryPolicy& PutBlockRetry() {
  static const LinearRetry policy(milliseconds(1000), 10);
  return policy;
}
const AzRetryPolicy& DownloadRetry() {
  static const ExponentialRetry policy(milliseconds(10000), milliseconds(2000), 5);
  return policy;
}
const AzRetryPolicy& LongContainerRetry() {
  static const LinearRetry policy(milliseconds(1000), 64);
  return policy;
}

}  // namespace tavo::az
