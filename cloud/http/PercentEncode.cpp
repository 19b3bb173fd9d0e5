/*
 * Encodes in one pass into a string reserved for the worst case, three characters per input byte.
 */
#include "cloud/http/PercentEncode.h"

namespace tavo::http {

std::string PercentEncode(std::string_view text, bool keepSlash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || (c == '/' && keepSlash);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High four bits first, so "/" (0x2F) becomes "%2F"; c is unsigned, which keeps the index
      // within 0 to 15.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace tavo::http
