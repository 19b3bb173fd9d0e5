// Character, wide-character and block transfers of the stream interposers
// on a routed stream: every byte goes straight to the handle (read and
// write of ClientFile), nothing is buffered in the C library's stream. The
// C library's stream object is touched only in two bits of its flag word
// (end of file seen, error seen), and only by the block read. Any thread;
// no locks of their own.
#pragma once

#include <stdio.h>
#include <wchar.h>

#include <cstddef>
#include <functional>

#include "clientfs/HandleClientFile.h"

// fgetwc: bytes read one at a time until they form a character. WEOF at
// end of file, on error, on an invalid sequence (EILSEQ) and when 10 bytes
// still form no character (EILSEQ).
[[nodiscard]] wint_t GetwcFromHandle(ClientFile& handle);

// fgetws: at most n - 1 wide characters up to and including a newline,
// then a null wide character. Null with EINVAL for n below 1, null (ws
// untouched) when nothing could be read, null on an invalid sequence. With
// n of 1 nothing is read and ws holds the empty string.
[[nodiscard]] wchar_t* GetwsFromHandle(wchar_t* ws, int n, ClientFile& handle);

// fputws: the string in the locale's multibyte encoding in one write. The
// number of wide characters written (0 for the empty string, which writes
// nothing), -1 on a conversion or write failure; a short write counts as
// success. Characters beyond 5 bytes each on average are not written.
[[nodiscard]] int PutwsToHandle(const wchar_t* text, ClientFile& handle);

// fread: one read of size * count bytes; whole items read. Sets the
// stream's end-of-file bit when the handle is at its end and its error bit
// when the read fails (errno then as the handle left it when it keeps an
// error text, else the caller's).
[[nodiscard]] size_t FreadFromHandle(FILE* stream, HandleClientFile& handle, void* buffer,
                                     size_t size, size_t count);

// The stream's flag-word bits that the block read sets.
inline constexpr int kStreamEofBit = 0x10;
inline constexpr int kStreamErrorBit = 0x20;

// __fread_chk on any stream, over `fread` (the block read of the stream's
// kind): a destination of bufferLength bytes too small for count items is
// filled with the whole items that fit, and when the stream could deliver
// one item more the process ends through __chk_fail. Items above 8 bytes
// end it at once. No byte is ever written past bufferLength.
using BlockRead = std::function<size_t(void* buffer, size_t size, size_t count)>;
[[nodiscard]] size_t FreadChecked(void* buffer, size_t bufferLength, size_t size, size_t count,
                                  const BlockRead& fread);
