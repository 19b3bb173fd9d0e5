/*
 * Percent-encodes text for S3 and builds the two query strings. CanonicalQuery and UrlQuery share
 * EncodedSorted, so the signed and sent orders agree; they differ just in how an empty value is
 * written.
 */
#include "cloud/s3/protocol/S3UriEncode.h"

#include <algorithm>

#include "cloud/http/PercentEncode.h"

namespace tavo::s3 {

std::string UriEncode(std::string_view text, bool encodeSlash) { return http::PercentEncode(text, !encodeSlash); }

namespace {
std::vector<std::pair<std::string, std::string>> EncodedSorted(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, true), UriEncode(v, true));
  // Sorting follows encoding because SigV4 orders encoded names: ":" becomes "%3A" and moves ahead
  // of "0", behind which its raw byte would sort.
  std::sort(enc.begin(), enc.end());
  return enc;
}
}  // namespace

std::string CanonicalQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [k, v] : EncodedSorted(query)) {
    if (!out.empty()) out.push_back('&');
    out += k + "=" + v;
  }
  return out;
}

std::string UrlQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [k, v] : EncodedSorted(query)) {
    if (!out.empty()) out.push_back('&');
    out += v.empty() ? k : k + "=" + v;
  }
  return out;
}

}  // namespace tavo::s3
