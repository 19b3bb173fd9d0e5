#include "credmgr/Text.h"

#include <cstdio>
#include <cstring>

namespace tavo::credmgr {

namespace {
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The length of the valid UTF-8 sequence at text[i] (2..4 bytes), or 0.
size_t Utf8Length(std::string_view text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = b >= 0xf0 && b <= 0xf4 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 && b < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}
}  // namespace

std::string Trim(std::string_view text) {
  size_t a = 0, b = text.size();
  while (a < b && IsBlank(text[a])) ++a;
  while (b > a && IsBlank(text[b - 1])) --b;
  return std::string(text.substr(a, b - a));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string BaseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return ".";
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Stem(const std::string& path) {
  std::string base = BaseName(path);
  return base.substr(0, base.find('.'));
}

std::string Extension(const std::string& path) {
  std::string base = BaseName(path);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? std::string() : base.substr(dot);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a.back() == '/' ? a + b : a + "/" + b;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (b >= 0x20 && b < 0x7f) {
      out += c;
      continue;
    }
    size_t n = b >= 0x80 ? Utf8Length(text, i) : 0;
    // C1 controls (U+0080..U+009F) are not printable.
    if (n > 0 && !(n == 2 && b == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0)) {
      out.append(text.substr(i, n));
      i += n - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "\\x%02x", b);
    out += buf;
  }
  return out + "\"";
}

std::string UnescapeJsonMarkup(std::string text) {
  for (const auto& [from, to] : {std::pair<const char*, const char*>{"\\u003c", "<"}, {"\\u003e", ">"}, {"\\u0026", "&"}})
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) text.replace(at, 6, to);
  return text;
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  char buf[8];
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (b < 0x20) {
          std::snprintf(buf, sizeof buf, "\\u%04x", b);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

namespace {
// Date and time of tm in format, then the fraction of t without its
// trailing zeros (none when zero).
std::string WithFraction(const struct tm& tm, const char* format, const timespec& t) {
  char buf[64];
  size_t n = strftime(buf, sizeof buf, format, &tm);
  std::string out(buf, n);
  if (t.tv_nsec > 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", static_cast<long>(t.tv_nsec));
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  return out;
}
}  // namespace

std::string Rfc3339Nano(const timespec& t) {
  struct tm tm {};
  gmtime_r(&t.tv_sec, &tm);
  return WithFraction(tm, "%Y-%m-%dT%H:%M:%S", t) + "Z";
}

std::string Rfc3339NanoLocal(const timespec& t) {
  struct tm tm {};
  localtime_r(&t.tv_sec, &tm);
  std::string out = WithFraction(tm, "%Y-%m-%dT%H:%M:%S", t);
  if (tm.tm_gmtoff == 0) return out + "Z";
  const int minutes = static_cast<int>((tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff) / 60) % (24 * 60);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", tm.tm_gmtoff < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return out + buf;
}

std::string UtcTimeText(const timespec& t) {
  struct tm tm {};
  gmtime_r(&t.tv_sec, &tm);
  return WithFraction(tm, "%Y-%m-%d %H:%M:%S", t) + " +0000 UTC";
}

std::string FileNameTime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H-%M-%SZ", &tm);
  return std::string(buf, n);
}

std::string EpochSecondsText(const std::string& iso) {
  struct tm tm {};
  const char* end = strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!end) return {};
  return std::to_string(static_cast<long long>(timegm(&tm)));
}

}  // namespace tavo::credmgr
