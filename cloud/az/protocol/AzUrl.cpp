#include "cloud/az/protocol/AzUrl.h"

namespace tavo::az {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexValue(text[i + 1]), lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string EncodeQuery(const QueryParams& query) {
  std::string out;
  for (const auto& [name, value] : query) {
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(name) + "=" + PercentEncode(value);
  }
  return out;
}

std::string UrlForMessages(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  size_t authority = sep + 3;
  size_t pathStart = url.find('/', authority);
  size_t at = url.rfind('@', pathStart == std::string_view::npos ? url.size() : pathStart);
  if (at != std::string_view::npos && at >= authority)
    return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
  return std::string(url);
}

std::string UrlHost(std::string_view url) {
  std::string clean = UrlForMessages(url);
  std::string_view s = clean;
  size_t sep = s.find("://");
  if (sep != std::string_view::npos) s.remove_prefix(sep + 3);
  s = s.substr(0, s.find('/'));
  if (!s.empty() && s.front() == '[') return std::string(s.substr(1, s.find(']') - 1));
  return std::string(s.substr(0, s.find(':')));
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace tavo::az
