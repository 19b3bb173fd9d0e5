/*
 * Builds the AzError values of the Azure layer and renders them as text. ErrorFromResponse sorts a
 * failed exchange into cancelled, transport or service, and sets the retryable flag that the retry
 * policies read. Errors from LocalError and CancelledError keep retryable false, so those policies
 * never repeat them.
 */
#include "cloud/az/protocol/AzOutcome.h"

#include <pugixml.hpp>

namespace tavo::az {

// The pointer aims into this error's own headers and is valid only while they live unchanged; null
// means the header is absent.
const std::string* AzError::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

// Parts that are unset are skipped, so a timed-out copy reads "service error CopyTimedOut: ..."
// without a status. The attempt count shows from 2 upwards.
std::string AzError::Describe() const {
  const char* k = kind == AzErrorKind::Service ? "service" : kind == AzErrorKind::Transport ? "transport" : "cancelled";
  std::string out = std::string(k) + " error";
  if (httpStatus) out += " " + std::to_string(httpStatus);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  if (!requestId.empty()) out += " [request " + requestId + "]";
  if (attempts > 1) out += " (" + std::to_string(attempts) + " attempts)";
  return out;
}

std::string AzError::FailureText() const {
  std::string out = Describe();
  if (kind == AzErrorKind::Service && !code.empty()) out += " ServiceCode=" + code;
  return out;
}

bool IsRetryableStatus(long s) { return s == 408 || s == 500 || s == 503 || s == 504; }

// The kind stays Service and httpStatus stays 0, which is how a local refusal differs from a
// server's answer.
AzError LocalError(const std::string& code, const std::string& message) {
  AzError e;
  e.code = code;
  e.message = message;
  return e;
}

AzError CancelledError() {
  AzError e;
  e.kind = AzErrorKind::Cancelled;
  e.code = "Cancelled";
  e.message = "the transfer was cancelled";
  return e;
}

AzError ErrorFromResponse(const http::HttpResponse& r) {
  // Must come before the transport branch: a cancellation also arrives as a TransportError and
  // would be marked retryable there.
  if (r.error == http::TransportError::Cancelled) return CancelledError();
  AzError e;
  e.headers = r.headers;
  if (r.error != http::TransportError::None) {
    e.kind = AzErrorKind::Transport;
    e.code = http::TransportErrorName(r.error);
    e.message = r.errorText;
    e.retryable = true;
    return e;
  }
  e.httpStatus = r.status;
  // The header outranks the body's Code, and is the only source of the code when a reply, such as
  // one to HEAD, has no body.
  if (const std::string* code = r.Header("x-ms-error-code")) e.code = *code;
  if (const std::string* id = r.Header("x-ms-request-id")) e.requestId = *id;
  pugi::xml_document doc;
  if (!r.body.empty() && doc.load_buffer(r.body.data(), r.body.size())) {
    pugi::xml_node err = doc.child("Error");
    if (e.code.empty()) e.code = err.child_value("Code");
    e.message = err.child_value("Message");
    // The message's second line onwards repeats the request id and time.
    if (size_t nl = e.message.find('\n'); nl != std::string::npos) e.message.resize(nl);
  }
  // Guarantees a code to match on: a bare 404 without header or XML becomes "HttpStatus404".
  if (e.code.empty()) e.code = "HttpStatus" + std::to_string(r.status);
  e.retryable = IsRetryableStatus(r.status);
  return e;
}

}  // namespace tavo::az
