// S3RequestHelpers: what every S3 operation of the client side shares: the
// one errno table of S3 failures, the server-given wait of a throttled
// reply (the Retry-After hook of a named retry loop), the named retry loop
// over S3 outcomes, and the call options of a request such a loop drives.
// Pure functions; any thread (a retry loop blocks its caller while it
// waits).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "cloud/client/NamedRetry.h"
#include "cloud/http/RetryAfter.h"
#include "cloud/s3/protocol/S3Outcome.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Types.h"
#include "common/RetryExponential.h"

class S3Client;

// The seconds a Retry-After value asks for (negative for a past date), -1
// when it does not read: the HTTP layer's one parser.
using tavo::http::ParseRetryAfter;

// The wait in milliseconds a failed reply asks for: a 429 or 503 with a
// readable "retry-after" header; else -1 (the retry loop keeps its own
// back-off).
[[nodiscard]] int64_t RetryAfterDelayMs(const tavo::s3::S3Error& error);

// The hook of a named retry loop over outcomes of any request type.
template <class T>
int64_t RetryAfterHook(const tavo::s3::S3Outcome<T>& outcome) {
  return outcome.ok() ? -1 : RetryAfterDelayMs(outcome.error());
}

// When a named S3 retry loop takes an outcome as final.
enum class S3RetryTest {
  kSuccess,  // only success: every failure is retried
  kNot404,   // success or any failure but 404: only "not found" is retried
};

template <class T>
bool PassesRetryTest(const tavo::s3::S3Outcome<T>& outcome, S3RetryTest test) {
  if (outcome.ok()) return true;
  return test == S3RetryTest::kNot404 && outcome.error().httpStatus != 404;
}

// The named retry loops of the S3 client side: 10 ms first delay, 1 s cap,
// multiplier 3, no shared cooldown; a throttled reply's Retry-After sets
// the wait when serverWait. Runs send until done(outcome) holds or the
// attempts (scaled by the retry factor) are used up; returns the last
// outcome.
inline constexpr int kS3RetryInitialDelayMs = 10;
inline constexpr int kS3RetryMaxDelayMs = 1000;

template <class Send, class Done>
auto RunS3Retry(const std::string& name, int attempts, Send send, Done done, bool serverWait = true) {
  using Outcome = std::invoke_result_t<Send&>;
  std::function<int64_t(const Outcome&)> hook;
  if (serverWait) hook = [](const Outcome& outcome) { return RetryAfterHook(outcome); };
  return RunNamedRetry(name, attempts, kS3RetryInitialDelayMs, kS3RetryMaxDelayMs, send, done, hook);
}

// The same with one of the two standard tests.
template <class Send>
auto RunS3Retry(const std::string& name, int attempts, Send send, S3RetryTest test, bool serverWait = true) {
  using Outcome = std::invoke_result_t<Send&>;
  return RunS3Retry(name, attempts, send, [test](const Outcome& o) { return PassesRetryTest(o, test); },
                    serverWait);
}

// ENOENT for 404, EACCES for 403, EINVAL for a request refused before it
// was sent, EIO for everything else.
[[nodiscard]] int S3Errno(const tavo::s3::S3Error& error);

// The no-retry options of a request a named retry loop drives, with the
// request-payer mark when the client's payer text is exactly "requester".
[[nodiscard]] tavo::s3::CallOptions NamedRetryCallOptions(const S3Client& client);
// The same for a request sent once, under the client's own strategy.
[[nodiscard]] tavo::s3::CallOptions SingleCallOptions(const S3Client& client);

// The single-object protocol client of an operation named op, or null
// after the TRACE line "[op] S3 client unavailable" and EACCES.
[[nodiscard]] std::shared_ptr<tavo::s3::S3ProtocolClient> UsableSdkClient(const std::shared_ptr<S3Client>& client,
                                                                         const char* op);
