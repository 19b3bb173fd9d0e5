// Retry-After values in both forms, read by the one parser every cloud
// layer uses: delay-seconds with the loose reading of a C integer, and
// HTTP dates with a "GMT" or numeric zone, whatever the local time zone.
#include "cloud/http/RetryAfter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

using std::chrono::milliseconds;
using tavo::http::ParseRetryAfter;
using tavo::http::ParseRetryAfterValue;

// 784111777: Sun, 06 Nov 1994 08:49:37 GMT.
const auto kNow = std::chrono::system_clock::from_time_t(784111777);

std::string DateAt(int secondsFromNow, const char* zone) {
  time_t when = 784111777 + secondsFromNow;
  struct tm tm;
  gmtime_r(&when, &tm);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S ", &tm);
  return std::string(text) + zone;
}

TEST(RetryAfter, SecondsAndDates) {
  // The local zone must not shift a date that names its own zone.
  const char* savedTz = getenv("TZ");
  std::string saved = savedTz ? savedTz : "";
  setenv("TZ", "America/New_York", 1);
  tzset();

  struct Case {
    std::string value;
    int64_t seconds;
  } cases[] = {
      {"120", 120},
      {" 7", 7},
      {"5abc", 5},
      {"-3", -3},
      {DateAt(90, "+0000"), 90},
      {DateAt(-30, "+0000"), -30},
      {DateAt(90, "GMT"), 90},
      {DateAt(90 + 3600, "+0100"), 90},  // an hour east of Greenwich
      {"soon", -1},
      {"", -1},
      {"99999999999999999999", -1},  // out of range and no date
      {DateAt(90, "+0000") + " extra", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfter(c.value, kNow), c.seconds) << "'" << c.value << "'";

  if (savedTz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

// The wait form: what has passed or is negative waits 0, unreadable text
// gives nothing, and the caller's errno survives the reading.
TEST(RetryAfter, WaitsFromNow) {
  struct Case {
    std::string value;
    std::optional<milliseconds> wait;
  } cases[] = {
      {" 120 ", milliseconds(120000)},
      {"Sun, 06 Nov 1994 08:49:39 GMT", milliseconds(2000)},
      {"Sun, 06 Nov 1994 08:49:30 GMT", milliseconds(0)},
      {"-5", milliseconds(0)},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRetryAfterValue(c.value, kNow), c.wait) << "'" << c.value << "'";
  errno = EBADF;
  (void)ParseRetryAfter("99999999999999999999", kNow);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
