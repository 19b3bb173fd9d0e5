#include "cloud/s3/protocol/S3UriEncode.h"

#include <algorithm>

namespace tavo::s3 {

std::string UriEncode(std::string_view text, bool encodeSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || (c == '/' && !encodeSlash);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {
std::vector<std::pair<std::string, std::string>> EncodedSorted(const QueryParams& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(UriEncode(k, true), UriEncode(v, true));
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
