// Line input on routed streams. fgets reads the handle one byte at a time
// (the handle's read front end absorbs the small reads); getline and
// getdelim read through the stream wrapper in 64 KiB blocks and hand the
// line out of its pushback. Any thread; no locks of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>

#include "clientfs/HandleClientFile.h"
#include "interpose/context/streams/StreamWrapper.h"

inline constexpr size_t kGetdelimPrefetch = 65536;
inline constexpr size_t kGetdelimDefaultSize = 1024;

// fgets: at most size - 1 bytes up to and including a newline, then a NUL.
// Null (buffer untouched) for a size below 2 or when no byte could be read.
[[nodiscard]] char* FgetsFromHandle(char* buffer, int size, ClientFile& handle);

// __fgets_chk: as FgetsFromHandle, but a line that would need more than
// `bufferLength` bytes (its NUL included) ends the process through
// __chk_fail before any byte lands past the buffer.
[[nodiscard]] char* FgetsCheckedFromHandle(char* buffer, size_t bufferLength, int size,
                                           ClientFile& handle);

// getdelim over the stream wrapper (created through `replacer` when the
// handle has none). The line buffer comes from `allocate`/`reallocate`
// (the C library's malloc and realloc: the program frees it): a null line
// gets *size bytes when 50 to 1 MiB, else 1024; a caller's buffer below 2
// bytes is grown to 1024 before anything is stored. The line's length, or
// -1: errno 0 at end of file with nothing read, ENOMEM when the buffer
// cannot grow (the line so far stays in it, terminated), else the read's.
[[nodiscard]] ssize_t GetdelimFromHandle(const std::shared_ptr<HandleClientFile>& handle,
                                         HandleReplacer& replacer, char** line, size_t* size,
                                         int delimiter, void* (*allocate)(size_t),
                                         void* (*reallocate)(void*, size_t));
