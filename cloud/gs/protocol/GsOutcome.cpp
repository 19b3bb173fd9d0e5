/*
 * Turns failed HTTP exchanges and local refusals into GsError values and renders them as text.
 * ErrorFromResponse is the centre: a transport failure is mapped directly, while an HTTP status
 * goes through CodeForHttpStatus and IsTransientHttpStatus before the service's JSON adds a reason
 * and message. httpStatus stays 0 unless a status was received, and FailureText relies on that to
 * choose its form. The functions share no mutable state.
 */
#include "cloud/gs/protocol/GsOutcome.h"

#include <nlohmann/json.hpp>

namespace tavo::gs {

const char* GsCodeName(GsCode code) {
  // Indexed by the enum's number, so the order must follow GsCode exactly, and a new code needs
  // both an entry here and a higher bound below.
  static const char* const kNames[] = {
      "OK",        "CANCELLED",        "UNKNOWN",  "INVALID_ARGUMENT",    "DEADLINE_EXCEEDED", "NOT_FOUND",
      "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
      "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL", "UNAVAILABLE", "DATA_LOSS", "UNAUTHENTICATED"};
  int i = static_cast<int>(code);
  return i >= 0 && i <= 16 ? kNames[i] : "UNKNOWN";
}

GsCode CodeForHttpStatus(long status) {
  switch (status) {
    case 400: return GsCode::InvalidArgument;
    case 401: return GsCode::Unauthenticated;
    case 403: return GsCode::PermissionDenied;
    case 404:
    case 410: return GsCode::NotFound;
    case 408:
    case 504: return GsCode::DeadlineExceeded;
    case 409: return GsCode::Aborted;
    case 304:
    case 412: return GsCode::FailedPrecondition;
    case 416: return GsCode::OutOfRange;
    case 429: return GsCode::ResourceExhausted;
    case 499: return GsCode::Cancelled;
    case 500: return GsCode::Internal;
    case 501: return GsCode::Unimplemented;
    case 502:
    case 503: return GsCode::Unavailable;
    // Unlisted statuses split at 500: 507 becomes Internal, 418 becomes Unknown.
    default: return status >= 500 ? GsCode::Internal : GsCode::Unknown;
  }
}

bool IsTransientHttpStatus(long status) { return status == 408 || status == 429 || status >= 500; }

// Works on codes, not statuses, so its answer can differ from IsTransientHttpStatus: a 409 is not
// transient there, yet its code Aborted is retried here.
bool IsRetryablePartWriteCode(GsCode code) {
  switch (code) {
    case GsCode::Cancelled:
    case GsCode::Unknown:
    case GsCode::DeadlineExceeded:
    case GsCode::Aborted:
    case GsCode::Internal:
    case GsCode::Unavailable:
    case GsCode::DataLoss: return true;
    default: return false;
  }
}

// The lookup key must be in lower case. The pointer refers into this error's headers and is valid
// only while they are.
const std::string* GsError::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

// Empty parts are skipped. A full line reads "NOT_FOUND (HTTP 404) notFound: No such object (3
// attempts)".
std::string GsError::Describe() const {
  std::string out = GsCodeName(code);
  if (httpStatus) out += " (HTTP " + std::to_string(httpStatus) + ")";
  if (!reason.empty()) out += " " + reason;
  if (!message.empty()) out += ": " + message;
  if (attempts > 1) out += " (" + std::to_string(attempts) + " attempts)";
  return out;
}

std::string GsError::FailureText() const {
  if (httpStatus == 0) return Describe();
  return "Error " + std::to_string(httpStatus) + ": " + message;
}

GsError LocalError(GsCode code, std::string message) {
  GsError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

namespace {
// {"error": {"code": 404, "message": "...", "errors": [{"reason": "notFound"}]}}
void ReadErrorJson(const std::string& body, GsError* e) {
  // The last argument turns exceptions off, so a body that is not JSON, such as a proxy's HTML
  // page, comes back discarded. Fields that cannot be read keep their old values.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("error") || !doc["error"].is_object()) return;
  const auto& err = doc["error"];
  if (err.contains("message") && err["message"].is_string()) e->message = err["message"].get<std::string>();
  if (err.contains("errors") && err["errors"].is_array() && !err["errors"].empty()) {
    const auto& first = err["errors"][0];
    if (first.is_object() && first.contains("reason") && first["reason"].is_string())
      e->reason = first["reason"].get<std::string>();
  }
}
}  // namespace

GsError ErrorFromResponse(const http::HttpResponse& r) {
  GsError e;
  // Tested first because without an answer there is no status to map. Of the transport errors only
  // a cancellation is marked not retryable.
  if (r.error != http::TransportError::None) {
    e.code = r.error == http::TransportError::Cancelled ? GsCode::Cancelled
             : r.error == http::TransportError::Timeout ? GsCode::DeadlineExceeded
                                                        : GsCode::Unavailable;
    e.reason = http::TransportErrorName(r.error);
    e.message = r.errorText;
    e.retryable = r.error != http::TransportError::Cancelled;
    return e;
  }
  e.httpStatus = r.status;
  e.code = CodeForHttpStatus(r.status);
  e.headers = r.headers;
  e.retryable = IsTransientHttpStatus(r.status);
  ReadErrorJson(r.body, &e);
  // Gives FailureText something to show when the body held no message.
  if (e.message.empty()) e.message = "HTTP " + std::to_string(r.status);
  return e;
}

}  // namespace tavo::gs
