// The JSON forms of the resources: reading object and bucket resources
// from the service's replies, and writing the writable fields of an object
// for inserts, updates, compose and rewrite. Internal to the layer; pure
// functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/gs/protocol/GsTypes.h"

namespace tavo::gs {

// False when the document is not an object resource (no name).
bool ParseObject(const nlohmann::json& j, ObjectMetadata* out);
bool ParseBucket(const nlohmann::json& j, BucketMetadata* out);
// The writable fields that are set; name when not empty.
nlohmann::json WritableObjectJson(const ObjectMetadata& m);
// The top-level "nextPageToken" of a listing reply, found by a scan that
// follows strings and nesting but builds nothing: empty when the reply has
// none at its top level, nullopt when the text is not a JSON object the
// scan can follow to its end. A key of that name inside an item is not it.
std::optional<std::string> PeekNextPageToken(std::string_view json);
// Milliseconds since the epoch of an RFC 3339 time ("2026-01-02T03:04:05.678Z"); 0 when it does not parse.
int64_t Rfc3339ToMs(const std::string& text);

}  // namespace tavo::gs
