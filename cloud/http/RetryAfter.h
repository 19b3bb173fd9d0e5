// Reading a server's Retry-After value: delay-seconds or an HTTP date.
// One parser serves every cloud layer, so all of them read a header alike.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavo::http {

// The seconds the value asks to wait: a decimal number (leading blanks
// and a sign allowed, text after the digits ignored), or the seconds from
// now until an HTTP date, "Sun, 06 Nov 1994 08:49:37 GMT" or with a
// numeric zone "+0000" (negative once the date has passed). -1 when
// neither form reads.
[[nodiscard]] int64_t ParseRetryAfter(std::string_view value,
                                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The same as a wait measured from now: a negative delay or a past date
// waits 0. nullopt when the value does not read. The caller bounds it.
std::optional<std::chrono::milliseconds> ParseRetryAfterValue(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavo::http
