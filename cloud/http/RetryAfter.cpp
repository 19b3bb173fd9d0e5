#include "cloud/http/RetryAfter.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace tavo::http {

namespace {

// The instant an HTTP date names. The standard form ends in "GMT"; some
// servers write the zone as a numeric offset instead.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(const std::string& text) {
  for (const char* format : {"%a, %d %b %Y %H:%M:%S %z", "%a, %d %b %Y %H:%M:%S GMT"}) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), format, &tm);
    if (!end) continue;
    while (*end == ' ') ++end;
    if (*end != '\0') continue;
    // tm_gmtoff holds the numeric zone (0 for "GMT"); timegm reads the
    // fields as UTC (and clears tm_gmtoff), so the offset is taken off
    // afterwards.
    const long offset = tm.tm_gmtoff;
    time_t utc = timegm(&tm) - offset;
    return std::chrono::system_clock::from_time_t(utc);
  }
  return std::nullopt;
}

}  // namespace

int64_t ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  std::string text(value);
  const char* start = text.c_str();
  char* end = nullptr;
  const int savedErrno = errno;  // a pure function leaves the caller's errno alone
  errno = 0;
  long long seconds = strtoll(start, &end, 10);
  const bool outOfRange = errno == ERANGE;
  errno = savedErrno;
  if (end != start && !outOfRange) return seconds;
  const char* dateStart = start;
  while (*dateStart == ' ' || *dateStart == '\t') ++dateStart;
  auto when = ParseHttpDate(dateStart);
  if (!when) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
  // Now falls inside the date's second: round to the nearest.
  return ms >= 0 ? (ms + 500) / 1000 : (ms - 500) / 1000;
}

std::optional<std::chrono::milliseconds> ParseRetryAfterValue(std::string_view value,
                                                              std::chrono::system_clock::time_point now) {
  int64_t seconds = ParseRetryAfter(value, now);
  if (seconds == -1) return std::nullopt;
  if (seconds < 0) return std::chrono::milliseconds(0);
  // Absurd values saturate; the caller caps the wait anyway.
  constexpr int64_t kLargest = INT64_MAX / 1000;
  return std::chrono::milliseconds((seconds > kLargest ? kLargest : seconds) * 1000);
}

}  // namespace tavo::http
