/*
 * Holds the steps GCS operations share on both sides of a request. Before sending, names are
 * checked and key headers, preconditions and JSON bodies are appended to lists the caller owns.
 * Afterwards ObjectReply passes a failed call on and otherwise parses the body through
 * ParseJsonReply and ParseObject. No state is kept between calls, and the op string only labels
 * error messages.
 */
#include "cloud/gs/protocol/GsRequests.h"

namespace tavo::gs {

std::optional<GsError> CheckName(const char* op, const std::string& bucket, const std::string& name) {
  if (bucket.empty()) return LocalError(GsCode::InvalidArgument, std::string(op) + ": empty bucket name");
  if (name.empty()) return LocalError(GsCode::InvalidArgument, std::string(op) + ": empty object name");
  // The limit counts bytes, not characters: 1024 pass, 1025 fail.
  if (name.size() > kMaxObjectNameBytes)
    return LocalError(GsCode::InvalidArgument, std::string(op) + ": object name of " + std::to_string(name.size()) +
                                                   " bytes; at most 1024 are allowed");
  return std::nullopt;
}

void AddKeyHeaders(const EncryptionKey& key, bool copySource, http::HeaderList* headers) {
  // Without a customer key no header is added, so callers can call this unconditionally.
  if (key.empty()) return;
  const std::string p = copySource ? "x-goog-copy-source-encryption-" : "x-goog-encryption-";
  headers->emplace_back(p + "algorithm", "AES256");
  headers->emplace_back(p + "key", key.keyBase64);
  headers->emplace_back(p + "key-sha256", key.sha256Base64);
}

void AddGenerationMatch(const std::optional<int64_t>& ifGenerationMatch, QueryList* query) {
  // Tests presence, not value: a set 0 is sent, and means that the object must not exist.
  if (ifGenerationMatch) query->emplace_back("ifGenerationMatch", std::to_string(*ifGenerationMatch));
}

std::shared_ptr<http::StringBody> JsonBody(const nlohmann::json& j, http::HeaderList* headers) {
  // Appended, not replaced, so the caller must not add a Content-Type of its own.
  headers->emplace_back("Content-Type", "application/json; charset=UTF-8");
  return std::make_shared<http::StringBody>(j.dump());
}

GsOutcome<nlohmann::json> ParseJsonReply(const char* op, const http::HttpResponse& r) {
  // With exceptions turned off, malformed or empty text yields a discarded value, which the next
  // check turns into an error. Valid JSON such as [] is refused too.
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    GsError e = LocalError(GsCode::Internal, std::string(op) + ": the reply is not a JSON object");
    e.httpStatus = r.status;
    return e;
  }
  return doc;
}

GsOutcome<ObjectMetadata> ObjectReply(const char* op, GsOutcome<http::HttpResponse> r) {
  // A failed call keeps its own error.
  if (!r) return r.error();
  auto doc = ParseJsonReply(op, r.value());
  if (!doc) return doc.error();
  ObjectMetadata m;
  if (!ParseObject(doc.value(), &m)) return LocalError(GsCode::Internal, std::string(op) + ": no object resource");
  return m;
}

}  // namespace tavo::gs
