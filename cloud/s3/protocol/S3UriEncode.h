// URI encoding as S3 signs it: every byte outside A-Z a-z 0-9 - . _ ~ is
// sent as %XX (upper-case hex), byte by byte, so any key (spaces, "+", "%",
// non-ASCII UTF-8, the 4-byte private-use marker U+FBF80) reaches the server
// and the signature unchanged. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavo::s3 {

// encodeSlash false keeps '/' as the path separator (object keys in paths).
std::string UriEncode(std::string_view text, bool encodeSlash);

// Query parameters as given (not encoded); an empty value is a bare name.
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// The canonical query of SigV4: names and values encoded, sorted by name
// then value, "name=value" joined by '&' (a bare name becomes "name=").
std::string CanonicalQuery(const QueryParams& query);
// The query as put on the URL: the same order, a bare name without '='.
std::string UrlQuery(const QueryParams& query);

}  // namespace tavo::s3
