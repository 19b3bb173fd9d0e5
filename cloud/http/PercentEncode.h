// Percent-encoding as the cloud services sign URLs: every byte outside
// A-Z a-z 0-9 - . _ ~ (and "/" when kept) becomes %XX in upper-case hex,
// byte by byte, so any name (spaces, "+", "%", "#", "?", UTF-8, the 4-byte
// private-use marker U+FBF80) reaches the server and the signature
// unchanged. Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tavo::http {

std::string PercentEncode(std::string_view text, bool keepSlash);

}  // namespace tavo::http
