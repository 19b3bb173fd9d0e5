// How error(3) and error_at_line(3) messages are prepared before any
// formatting function of the C library sees them: a caller's directives
// are expanded here into one message (at most 999 characters), and the
// function that writes gets one safe format with one string argument.
// Shared by the call-through stubs and the interposer that writes the
// message to a cloud file. No allocation; any thread.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <cstddef>

namespace tavo {

inline constexpr size_t kErrorMessageSize = 1000;

// Calls call(format, argument) with a format of one "%s" directive (and
// fixed text) and the string it takes.
template <typename Call>
void SafeErrorCall(const char* format, va_list ap, Call call) {
  if (!format || !strchr(format, '%')) return call("%s", format);
  if (strcmp(format, "%s") == 0 || strcmp(format, "%s\n") == 0)
    return call(format, va_arg(ap, const char*));
  char message[kErrorMessageSize];
  int n = vsnprintf(message, sizeof message, format, ap);
  if (n < 0) return call("Could not format message: %s", format);
  if (static_cast<size_t>(n) >= kErrorMessageSize) {
    message[kErrorMessageSize - 1] = '\0';  // 999 characters
    return call("%s (truncated)", message);
  }
  call("%s", message);
}

}  // namespace tavo
