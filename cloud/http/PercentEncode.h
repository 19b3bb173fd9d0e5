// Percent-encoding of URL parts: every byte outside A-Z a-z 0-9 - . _ ~
// (and outside keep) is sent as %XX in upper-case hex, byte by byte, so any
// name (spaces, "+", "%", non-ASCII UTF-8) reaches the server unchanged.
// Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavo::http {

// keep: further bytes sent as they are, e.g. "/" for a path.
std::string PercentEncode(std::string_view text, std::string_view keep = "");

}  // namespace tavo::http
