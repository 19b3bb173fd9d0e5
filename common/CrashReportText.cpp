/*
 * Formats text and numbers into a fixed buffer without allocation or printf, and writes finished
 * bytes to a descriptor.
 */
#include "common/CrashReportText.h"

#include <errno.h>

#include <cstring>

#include "libc/RealFunctions.h"

void ReportText::Bytes(const char* s, size_t n) {
  // Text that does not fit is cut silently, so an append cannot overrun the buffer.
  if (n > Room()) n = Room();
  std::memcpy(buf_ + len_, s, n);
  len_ += n;
}

void ReportText::Text(const char* s) { Bytes(s, std::strlen(s)); }

void ReportText::Dec(int64_t value) {
  char digits[24];
  int n = 0;
  // Negating as unsigned also covers INT64_MIN, whose magnitude int64_t cannot hold.
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (value < 0) digits[n++] = '-';
  while (n) Bytes(&digits[--n], 1);
}

void ReportText::Hex(uint64_t value, int minDigits) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[value & 0xf];
    value >>= 4;
  } while (value);
  while (n < minDigits && n < static_cast<int>(sizeof digits)) digits[n++] = '0';
  while (n) Bytes(&digits[--n], 1);
}

bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    // A short write continues at the first unsent byte; an interrupted one is retried.
    ssize_t w = real_write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
