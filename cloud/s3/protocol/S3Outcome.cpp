#include "cloud/s3/protocol/S3Outcome.h"

#include <pugixml.hpp>

namespace tavo::s3 {

namespace {
const char* DefaultCode(long status) {
  switch (status) {
    case 301: return "PermanentRedirect";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "AccessDenied";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    case 429: return "TooManyRequests";
    case 500: return "InternalError";
    case 503: return "ServiceUnavailable";
    default: return "HttpError";
  }
}

bool ParseErrorDocument(const std::string& body, S3Error* e) {
  if (body.empty()) return false;
  pugi::xml_document doc;
  if (!doc.load_buffer(body.data(), body.size())) return false;
  pugi::xml_node err = doc.child("Error");
  if (!err) return false;
  e->code = err.child_value("Code");
  e->message = err.child_value("Message");
  e->requestId = err.child_value("RequestId");
  return true;
}
}  // namespace

const std::string* S3Error::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? nullptr : &it->second;
}

std::string S3Error::Describe() const {
  const char* k = kind == S3ErrorKind::Service ? "service" : kind == S3ErrorKind::Transport ? "transport" : "cancelled";
  std::string out = std::string(k) + " error";
  if (httpStatus) out += " " + std::to_string(httpStatus);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  if (attempts > 1) out += " (" + std::to_string(attempts) + " attempts)";
  return out;
}

bool IsRetryableServiceError(long status, const std::string& code) {
  static const char* const kThrottling[] = {
      "Throttling",          "ThrottlingException",   "ThrottledException", "RequestThrottledException",
      "TooManyRequestsException", "ProvisionedThroughputExceededException", "TransactionInProgressException",
      "RequestLimitExceeded", "BandwidthLimitExceeded", "LimitExceededException", "RequestThrottled",
      "SlowDown",            "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout",
      "RequestTimeoutException"};
  if (status >= 500 || status == 429) return true;
  for (const char* c : kThrottling)
    if (code == c) return true;
  return false;
}

S3Error ErrorFromResponse(const http::HttpResponse& r) {
  S3Error e;
  e.headers = r.headers;
  if (r.error == http::TransportError::Cancelled) {
    e.kind = S3ErrorKind::Cancelled;
    e.code = "Cancelled";
    e.message = "the transfer was cancelled";
    return e;
  }
  if (r.error != http::TransportError::None) {
    e.kind = S3ErrorKind::Transport;
    e.code = http::TransportErrorName(r.error);
    e.message = r.errorText;
    e.retryable = true;
    return e;
  }
  e.kind = S3ErrorKind::Service;
  e.httpStatus = r.status;
  if (!ParseErrorDocument(r.body, &e)) e.code = DefaultCode(r.status);
  if (e.code.empty()) e.code = DefaultCode(r.status);
  if (e.requestId.empty()) {
    if (const std::string* id = r.Header("x-amz-request-id")) e.requestId = *id;
  }
  e.retryable = IsRetryableServiceError(r.status, e.code);
  return e;
}

std::optional<S3Error> ErrorInSuccessBody(const http::HttpResponse& r) {
  S3Error e;
  if (!ParseErrorDocument(r.body, &e)) {
    // A 200 whose body was cut short is no success either.
    if (r.body.empty()) {
      e.kind = S3ErrorKind::Transport;
      e.code = http::TransportErrorName(http::TransportError::Io);
      e.message = "empty reply body";
      e.retryable = true;
      e.headers = r.headers;
      return e;
    }
    return std::nullopt;
  }
  e.kind = S3ErrorKind::Service;
  e.httpStatus = r.status;
  e.headers = r.headers;
  e.retryable = IsRetryableServiceError(500, e.code);  // an error after 200 is the server's own failure
  return e;
}

}  // namespace tavo::s3
