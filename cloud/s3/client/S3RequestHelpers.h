// S3RequestHelpers: what every S3 operation of the client side shares: the
// one errno table of S3 failures, the server-given wait of a throttled
// reply (the Retry-After hook of a named retry loop), and the call options
// of a request a named retry loop drives. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/s3/protocol/S3Outcome.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/protocol/S3Types.h"

class S3Client;

// The seconds a Retry-After value asks for: a decimal number (leading
// blanks and an optional sign allowed, text after the digits ignored), or
// the seconds from now until an HTTP date (0 when it has passed); -1 when
// neither form reads.
[[nodiscard]] int64_t ParseRetryAfter(std::string_view value);

// The wait in milliseconds a failed reply asks for: a 429 with a readable
// "retry-after" header; else -1 (the retry loop keeps its own back-off).
[[nodiscard]] int64_t RetryAfterDelayMs(const tavo::s3::S3Error& error);

// The hook of a named retry loop over outcomes of any request type.
template <class T>
int64_t RetryAfterHook(const tavo::s3::S3Outcome<T>& outcome) {
  return outcome.ok() ? -1 : RetryAfterDelayMs(outcome.error());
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
