// The outcome of one Azure Blob call: a result, or an AzError that says
// which kind of failure it was. Service errors are the server's answers
// ("BlobNotFound", "ConditionNotMet"), transport errors are failures to get
// one (reset, time-out, stall), a cancelled call was stopped by its token.
// Transport errors, 408, 500, 503 and 504 are marked retryable. Error texts
// never carry keys, SAS tokens or the query of a URL.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cloud/http/HttpTypes.h"

namespace tavo::az {

enum class AzErrorKind { Service, Transport, Cancelled };

struct AzError {
  AzErrorKind kind = AzErrorKind::Service;
  long httpStatus = 0;    // 0 for transport errors, cancellations and local refusals
  std::string code;       // x-ms-error-code or the <Error> Code; the transport kind for transport errors
  std::string message;    // the <Error> Message (absent for HEAD replies)
  std::string requestId;  // x-ms-request-id
  http::HeaderMap headers;
  bool retryable = false;
  int attempts = 1;

  bool IsCancelled() const { return kind == AzErrorKind::Cancelled; }
  bool IsNotFound() const { return httpStatus == 404; }
  const std::string* Header(const std::string& lowerName) const;
  // One line for logs: kind, status, code, message and request id.
  std::string Describe() const;
  // The line for a user: Describe() with "ServiceCode=<code>" for a
  // service answer, which callers match on.
  std::string FailureText() const;
};

// The error of a failed exchange (transport failure or non-2xx status).
AzError ErrorFromResponse(const http::HttpResponse& response);
// A refusal made before anything was sent ("InvalidBlobName", ...).
AzError LocalError(const std::string& code, const std::string& message);
AzError CancelledError();
bool IsRetryableStatus(long httpStatus);

template <class T>
class [[nodiscard]] AzOutcome {
 public:
  AzOutcome(T value) : value_(std::move(value)) {}        // NOLINT: implicit on purpose
  AzOutcome(AzError error) : error_(std::move(error)) {}  // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const AzError& error() const { return error_; }

 private:
  std::optional<T> value_;
  AzError error_;
};

// The result of calls that return nothing beyond their headers.
struct AzDone {
  http::HeaderMap headers;
  std::string etag;  // the reply's ETag, when it has one
};

}  // namespace tavo::az
