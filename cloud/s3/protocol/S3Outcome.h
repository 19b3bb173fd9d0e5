// The outcome of one S3 call: a result, or an S3Error that says which kind
// of failure it was. Service errors are the server's answers ("NoSuchKey",
// "PreconditionFailed"); transport errors are failures to get an answer
// (reset, time-out); a cancelled call was stopped by its continue callback.
// The retryable mark is set for transport errors, 5xx, 429, the throttling
// codes and RequestTimeout. Error texts never carry credentials or keys.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cloud/http/HttpTypes.h"

namespace tavo::s3 {

enum class S3ErrorKind { Service, Transport, Cancelled };

struct S3Error {
  S3ErrorKind kind = S3ErrorKind::Service;
  long httpStatus = 0;        // 0 for transport errors and cancellations
  std::string code;           // "NoSuchKey", "SlowDown", ...; the transport kind for transport errors
  std::string message;
  std::string requestId;
  http::HeaderMap headers;    // the reply's headers (retry-after, x-amz-bucket-region)
  bool retryable = false;
  int attempts = 1;           // requests made for this call

  bool IsCancelled() const { return kind == S3ErrorKind::Cancelled; }
  bool IsNotFound() const { return httpStatus == 404; }
  bool IsPreconditionFailed() const { return httpStatus == 412; }
  const std::string* Header(const std::string& lowerName) const;
  // One line for logs: kind, status, code and message.
  std::string Describe() const;
};

// Builds the error of a failed HTTP exchange (transport failure or non-2xx
// status), parsing an S3 <Error> document when there is one.
S3Error ErrorFromResponse(const http::HttpResponse& response);
// Parses an <Error> document that came with a 200 reply (CopyObject,
// UploadPartCopy, CompleteMultipartUpload may fail after the status line).
std::optional<S3Error> ErrorInSuccessBody(const http::HttpResponse& response);
// The retryable mark for a service error.
bool IsRetryableServiceError(long httpStatus, const std::string& code);

template <class T>
class [[nodiscard]] S3Outcome {
 public:
  S3Outcome(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  S3Outcome(S3Error error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const S3Error& error() const { return error_; }

 private:
  std::optional<T> value_;
  S3Error error_;
};

// The result of calls that return nothing beyond their headers.
struct S3Done {
  http::HeaderMap headers;
};

}  // namespace tavo::s3
