/*
 * Signs a request by laying it out as canonical text and taking an HMAC of it. The service
 * rebuilds that text from what it receives, so one differing byte makes it refuse the request.
 * Signing therefore comes last: a signed header, path or query value changed afterwards breaks the
 * signature.
 */
#include "cloud/az/protocol/AzSharedKey.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

#include "cloud/http/Digest.h"

namespace tavo::az {

namespace {
// The lambda takes unsigned char because tolower is undefined for negative values.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The first match wins, and an absent header gives an empty string, which keeps its line in the
// signed text.
std::string HeaderValue(const http::HeaderList& headers, const char* name) {
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name) == 0) return v;
  return "";
}
}  // namespace

// The fixed English names keep the date independent of the locale, which strftime would follow.
std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string SharedKeyStringToSign(const std::string& account, const SigningInput& in) {
  static const char* const kStandard[] = {"Content-Encoding", "Content-Language", nullptr /* length */,
                                          "Content-MD5",      "Content-Type",     "Date",
                                          "If-Modified-Since", "If-Match",        "If-None-Match",
                                          "If-Unmodified-Since", "Range"};
  const http::HeaderList& headers = *in.headers;
  std::string s = std::string(http::MethodName(in.method)) + "\n";
  // Each slot ends in a newline even when empty, since the service tells these values apart by
  // position alone. The null entry marks the place of the content length.
  for (const char* name : kStandard) {
    if (name) s += HeaderValue(headers, name);
    else if (in.contentLength > 0) s += std::to_string(in.contentLength);
    s += "\n";
  }
  // The map sorts the names as the scheme demands; if a name occurs twice, the last value stands.
  std::map<std::string, std::string> msHeaders;
  for (const auto& [n, v] : headers) {
    std::string lower = Lower(n);
    if (lower.rfind("x-ms-", 0) == 0) msHeaders[lower] = Trimmed(v);
  }
  for (const auto& [n, v] : msHeaders) s += n + ":" + v + "\n";
  // With a path-style address the account appears twice: "devstoreaccount1" and
  // "/devstoreaccount1/c" give "/devstoreaccount1/devstoreaccount1/c".
  s += "/" + account + in.encodedPath;
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [n, v] : in.query) params[Lower(n)].push_back(v);
  // For restype=container and comp=list this appends "\ncomp:list\nrestype:container", with no
  // newline at the end. Repeated names share one line, their values sorted and joined by commas.
  for (auto& [n, values] : params) {
    std::sort(values.begin(), values.end());
    s += "\n" + n + ":";
    for (size_t i = 0; i < values.size(); ++i) s += (i ? "," : "") + values[i];
  }
  return s;
}

std::string SharedKeyAuthorization(const std::string& account, const std::string& keyBase64,
                                   const SigningInput& in) {
  std::string key;
  // A key that decodes to no bytes is refused like one that is not Base64.
  if (!http::Base64Decode(keyBase64, &key) || key.empty()) return "";
  std::string mac = http::HmacSha256(key, SharedKeyStringToSign(account, in));
  return "SharedKey " + account + ":" + http::Base64Encode(mac);
}

}  // namespace tavo::az
