// Reading a server's Retry-After value: delay-seconds or an HTTP date.
// Pure function; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tavo::http {

// The wait the value asks for, measured from now (a date in the past gives
// 0). nullopt when neither form parses. The caller bounds the result.
std::optional<std::chrono::milliseconds> ParseRetryAfterValue(
    std::string_view value, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace tavo::http
