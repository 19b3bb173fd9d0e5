#include "interpose/context/streams/StreamFormat.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <climits>

#include "libc/LibcInternals.h"

namespace {

int Format(char* out, size_t size, int checkFlag, const char* format, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = checkFlag == -1 ? vsnprintf(out, size, format, copy)
                          : __vsnprintf_chk(out, size, checkFlag, size, format, copy);
  va_end(copy);
  return n;
}

// Clamps a handle write's result into printf's int.
int WriteResult(ssize_t written) {
  return written > INT_MAX ? INT_MAX : static_cast<int>(written);
}

}  // namespace

int FormatToBuffer(std::vector<char>& out, int checkFlag, const char* format, va_list ap) {
  int n = Format(nullptr, 0, checkFlag, format, ap);
  if (n <= 0) return n;
  out.assign(static_cast<size_t>(n) + 10, '\0');
  return Format(out.data(), out.size() - 1, checkFlag, format, ap);
}

int ConvertWideFormat(const wchar_t* format, std::vector<char>& out) {
  size_t length = wcslen(format);
  if (length == 0) return 0;
  if (length > (SIZE_MAX - 1) / 5) return errno = ENOMEM, -1;
  out.assign(5 * length, '\0');
  mbstate_t state = {};
  const wchar_t* source = format;
  if (wcsrtombs(out.data(), &source, out.size() - 1, &state) == static_cast<size_t>(-1)) return -1;
  if (source != nullptr) return errno = ENOMEM, -1;  // stopped before the terminating null
  return 1;
}

int VprintfToHandle(ClientFile& handle, int checkFlag, const char* format, va_list ap) {
  std::vector<char> text;
  int n = FormatToBuffer(text, checkFlag, format, ap);
  if (n == -1 || n == 0) return n;
  return WriteResult(handle.write(text.data(), static_cast<size_t>(n)));
}

int VwprintfToHandle(ClientFile& handle, int checkFlag, const wchar_t* format, va_list ap) {
  std::vector<char> narrow;
  int converted = ConvertWideFormat(format, narrow);
  if (converted <= 0) return converted;
  std::vector<char> text;
  int n = FormatToBuffer(text, checkFlag, narrow.data(), ap);
  if (n == -1 || n == 0) return n;
  ssize_t w = handle.write(text.data(), static_cast<size_t>(n));
  if (w == -1 || w == 0) return static_cast<int>(w);
  mbstate_t state = {};
  const char* source = text.data();
  size_t wide = mbsnrtowcs(nullptr, &source, static_cast<size_t>(w), 0, &state);
  // Bytes that are no valid text still went out; report them as written.
  if (wide == static_cast<size_t>(-1)) return WriteResult(w);
  return WriteResult(static_cast<ssize_t>(wide));
}
