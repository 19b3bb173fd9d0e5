#include "common/StringUtils.h"

#include <cstring>

namespace StringUtils {

bool Less(const std::string& a, const std::string& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<signed char>(a[i]);
    auto y = static_cast<signed char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool HasPrefix(const char* text, const char* prefix) {
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool ReplaceSuffix(const std::string& suffix, const std::string& replacement, std::string& text) {
  if (!EndsWith(text, suffix)) return false;
  text.replace(text.size() - suffix.size(), suffix.size(), replacement);
  return true;
}

bool SplitFirstComponent(const std::string& path, std::string& first, std::string& rest) {
  size_t end = std::string::npos;
  if (!path.empty() && path[0] == '/') end = path.find('/', 1);
  first = path.substr(0, end);
  rest = end == std::string::npos ? "/" : path.substr(end);
  return true;
}

}  // namespace StringUtils
