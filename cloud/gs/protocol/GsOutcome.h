// The outcome of one GCS call: a result, or a GsError with the canonical
// status code the callers test (NotFound, FailedPrecondition, ...), the
// HTTP status, the service's reason and message, and a retryable mark.
// Service answers and transport failures are told apart by httpStatus (0
// for a transport failure or a local refusal). Error texts never carry
// tokens, keys or assertions.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "cloud/http/HttpTypes.h"

namespace tavo::gs {

// The canonical numbering of status codes.
enum class GsCode : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};
const char* GsCodeName(GsCode code);

// The code of an HTTP error status.
GsCode CodeForHttpStatus(long status);
// Whether a failed attempt with this status is worth another: 408, 429, 5xx.
bool IsTransientHttpStatus(long status);
// Codes after which a part write is tried again; ResourceExhausted is final.
bool IsRetryablePartWriteCode(GsCode code);

struct GsError {
  GsCode code = GsCode::Unknown;
  long httpStatus = 0;   // 0: no HTTP answer (transport failure, local refusal, cancelled)
  std::string reason;    // the service's errors[0].reason ("notFound", "conditionNotMet")
  std::string message;
  http::HeaderMap headers;  // the reply's headers (retry-after)
  bool retryable = false;
  int attempts = 1;  // requests made for this call

  const std::string* Header(const std::string& lowerName) const;
  // One line for logs: code, status, reason and message.
  std::string Describe() const;
  // The line for a user: "Error <status>: <message>" for a service answer
  // (callers match on it), else Describe().
  std::string FailureText() const;
};

// The error of a failed HTTP exchange (transport failure or non-2xx
// status), with the service's error JSON read when there is one.
GsError ErrorFromResponse(const http::HttpResponse& response);
// An error found before anything was sent.
GsError LocalError(GsCode code, std::string message);

template <class T>
class [[nodiscard]] GsOutcome {
 public:
  GsOutcome(T value) : value_(std::move(value)) {}         // NOLINT: implicit on purpose
  GsOutcome(GsError error) : error_(std::move(error)) {}   // NOLINT
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const GsError& error() const { return error_; }
  GsCode code() const { return ok() ? GsCode::Ok : error_.code; }

 private:
  std::optional<T> value_;
  GsError error_;
};

// The result of calls that return nothing.
struct GsDone {};

}  // namespace tavo::gs
