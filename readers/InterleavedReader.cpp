/*
 * Decides starvation detection by substring: "OFF" keeps it, "10" disables it.
 */
#include "readers/InterleavedReader.h"

#include <cstring>

bool StarvationCheckFromText(const char* text) {
  return text == nullptr || (std::strchr(text, '0') == nullptr && std::strstr(text, "off") == nullptr);
}
