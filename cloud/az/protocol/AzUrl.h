// Names and URLs of the Blob service: container and blob names in the path
// are percent-encoded (blob names keep "/"), query strings, the text of a URL
// fit for an error message (no query, no userinfo), and whether a host is
// loopback. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/http/HttpTypes.h"
#include "cloud/http/PercentEncode.h"

namespace tavo::az {

// Query parameters as given (not encoded), in sending order.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

using http::PercentEncode;
// %XX sequences decoded ("+" stays "+"); invalid sequences are kept as they are.
std::string PercentDecode(std::string_view text);
// "name=value&..." with names and values encoded, in the given order.
std::string EncodeQuery(const QueryParams& query);

// scheme://host[:port]/path without userinfo, query or fragment.
std::string UrlForMessages(std::string_view url);
// The host of an http(s) URL, without brackets, userinfo and port.
std::string UrlHost(std::string_view url);
using http::IsLoopbackHost;

// Blob names are at most 1024 characters (code points of the UTF-8 text).
inline constexpr size_t kMaxBlobNameChars = 1024;
size_t Utf8Length(std::string_view text);

}  // namespace tavo::az
