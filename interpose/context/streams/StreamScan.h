// Formatted input on routed streams. The C library's own scanner runs over
// a private cookie stream that reads the handle; the bytes it read ahead
// and did not consume are put back into the stream wrapper, so the next
// input call of any kind starts at the first unconsumed byte. The wide
// forms scan with the format converted to the locale's multibyte encoding
// and turn %n counts from bytes into wide characters afterwards.
// checkFlag -1 uses vfscanf, any other value the fortified scanner. The
// caller's argument list is used only through copies. Any thread; no locks
// of its own (the wrapper's pushback is not serialised between threads).
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <memory>
#include <vector>

#include "clientfs/HandleClientFile.h"
#include "interpose/context/streams/StreamWrapper.h"

// One scan's view of the handle: every byte handed to the cookie stream is
// also kept in `copy`, so %n byte counts can be measured in characters.
struct StreamCookie {
  ClientFile* handle = nullptr;  // not owned; the caller holds a reference
  int64_t delivered = 0;         // -1 once the stream may give no more
  unsigned char* copy = nullptr;  // private heap
  uint64_t capacity = 0;
  uint64_t length = 0;
};

// The cookie stream's read and seek functions (no write, no close). Seek
// answers only the query of the current position.
ssize_t StreamCookieRead(void* cookie, char* buffer, size_t size);
int StreamCookieSeek(void* cookie, off64_t* position, int whence);

[[nodiscard]] int VscanfFromHandle(const std::shared_ptr<HandleClientFile>& handle,
                                   HandleReplacer& replacer, int checkFlag, const char* format,
                                   va_list ap);
[[nodiscard]] int VwscanfFromHandle(const std::shared_ptr<HandleClientFile>& handle,
                                    HandleReplacer& replacer, int checkFlag,
                                    const wchar_t* format, va_list ap);

// A %n target of a scan format: the argument's number (the first after the
// format is 1) and its length modifier ("", "hh", "h", "l", "ll", "j",
// "z", "t"; "q" and "L" are read as "ll").
struct ScanCountTarget {
  int argument;
  char length[3];
};
// The %n targets that a scan which assigned `assigned` conversions reached:
// the walk stops at the first counted conversion after the assigned ones.
// %N$n names argument N; a plain %n takes the next argument. Conversions
// suppressed with "*" take none.
[[nodiscard]] std::vector<ScanCountTarget> ScanCountTargets(const char* format, int assigned);
