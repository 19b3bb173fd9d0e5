// Pieces the operation files share: checking names before sending,
// the customer-key headers, JSON bodies and turning replies into
// resources. Internal to the protocol layer.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud/gs/protocol/GsJson.h"
#include "cloud/gs/protocol/GsProtocolClient.h"

namespace tavo::gs {

// InvalidArgument for an empty bucket, or a name that is empty or over 1024 bytes.
std::optional<GsError> CheckName(const char* op, const std::string& bucket, const std::string& name);
// x-goog-encryption-* (or with copySource, x-goog-copy-source-encryption-*) for key.
void AddKeyHeaders(const EncryptionKey& key, bool copySource, http::HeaderList* headers);
void AddGenerationMatch(const std::optional<int64_t>& ifGenerationMatch, QueryList* query);
std::shared_ptr<http::StringBody> JsonBody(const nlohmann::json& j, http::HeaderList* headers);
// The reply's JSON document; an Internal error when it does not parse.
GsOutcome<nlohmann::json> ParseJsonReply(const char* op, const http::HttpResponse& r);
GsOutcome<ObjectMetadata> ObjectReply(const char* op, GsOutcome<http::HttpResponse> r);

}  // namespace tavo::gs
