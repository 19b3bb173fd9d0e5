/*
 * Reduces a path to one canonical URI, cuts such a URI into bucket and path parts at a slash that
 * depends on the scheme, and provides the request checksum and the hex decoding. The two URI steps
 * build on each other: SplitBucketUri knows only scheme forms, so a virtual-root path has to pass
 * through CanonicalNotificationUri first. No function keeps state between calls.
 */
#include "notify/NotificationUri.h"

#include <algorithm>
#include <cstring>

#include "common/Crc32c.h"

std::string CanonicalNotificationUri(const std::string& text) {
  std::string s = text;
  static const std::pair<const char*, const char*> kRoots[] = {
      {"/tavo/s3/", "s3://"}, {"/tavo/gs/", "gs://"}, {"/tavo/az/", "az://"}};
  for (const auto& [root, scheme] : kRoots) {
    if (s.rfind(root, 0) == 0) {
      s = scheme + s.substr(std::strlen(root));
      break;
    }
  }
  size_t sep = s.find("://");
  if (sep != std::string::npos) {
    std::string out = s.substr(0, sep + 3);
    const size_t start = out.size();
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] == '/' && out.size() > start && out.back() == '/') continue;
      out.push_back(s[i]);
    }
    s = std::move(out);
  }
  while (s.size() > 5 && s.back() == '/') s.pop_back();
  return s;
}

std::pair<std::string, std::string> SplitBucketUri(const std::string& uri) {
  int skip = -1;
  size_t schemeLength = 5;
  if (uri.rfind("s3://", 0) == 0) {
    const bool arn = uri.find("arn:aws:") != std::string::npos && std::count(uri.begin(), uri.end(), ':') < 7;
    skip = arn ? 1 : 0;
  } else if (uri.rfind("gs://", 0) == 0) {
    skip = 0;
  } else if (uri.rfind("az://", 0) == 0) {
    skip = 1;
  }
  if (skip < 0) return {};
  size_t p = uri.find('/', schemeLength);
  for (int i = 0; i < skip && p != std::string::npos; ++i) p = uri.find('/', p + 1);
  if (p == std::string::npos) return {uri, "/"};
  return {uri.substr(0, p), uri.substr(p)};
}

std::string NotificationId(const std::string& first, const std::string& second) {
  uint32_t crc = Crc32c(kNotificationIdPrefix, 8);
  crc = Crc32cExtend(crc, first.data(), first.size());
  crc = Crc32cExtend(crc, second.data(), second.size());
  return std::to_string(crc);
}

namespace {
unsigned HexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return static_cast<unsigned char>(c);
}
}  // namespace

std::string HexDecode(const std::string& text) {
  std::string out;
  size_t i = 0;
  // Taking the odd character first leaves an even rest: "abc" gives the bytes 0x0a and 0xbc.
  if (text.size() % 2 == 1) out.push_back(static_cast<char>(HexValue(text[i++]) & 0xFF));
  for (; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(((HexValue(text[i]) << 4) | HexValue(text[i + 1])) & 0xFF));
  return out;
}
