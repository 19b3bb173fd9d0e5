// Formatted output on routed streams: the text is formatted completely
// into a private buffer and written to the handle in one write, so the C
// library's stream buffer stays empty. checkFlag -1 formats as vsnprintf;
// any other value is the fortified formatter's flag (%n in a writable
// format ends the process above 0). The caller's argument list is used only
// through copies. Any thread; no locks; allocates from the private heap.
#pragma once

#include <stdarg.h>
#include <wchar.h>

#include <vector>

#include "clientfs/ClientFile.h"

// Formats into `out` (resized to the text plus room). The formatter's
// result: the text's length, or 0 or below, in which case `out` is untouched.
[[nodiscard]] int FormatToBuffer(std::vector<char>& out, int checkFlag, const char* format,
                                 va_list ap);

// The wide format in the locale's multibyte encoding, at most 5 bytes per
// wide character. 1 converted, 0 for an empty format, -1 on failure: the
// conversion's errno, or ENOMEM when the text does not fit.
[[nodiscard]] int ConvertWideFormat(const wchar_t* format, std::vector<char>& out);

// The write's result (bytes written, a short count, or -1), 0 for empty
// text, -1 when formatting fails.
[[nodiscard]] int VprintfToHandle(ClientFile& handle, int checkFlag, const char* format,
                                  va_list ap);
// As VprintfToHandle over the converted format; a positive result counts
// the wide characters in the bytes written. A %n stores the byte count.
[[nodiscard]] int VwprintfToHandle(ClientFile& handle, int checkFlag, const wchar_t* format,
                                   va_list ap);
