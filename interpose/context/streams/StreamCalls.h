// The byte-level stdio calls on a routed stream, once the interposer has
// found the stream's handle: output goes to the handle before the call
// returns, input comes from the handle (or the stream wrapper's pushback),
// positions are the handle's. The C library's stream object is touched
// only in its end-of-file and error bits. The interposers refresh the
// handle's ownership before output; nothing here does. Any thread; no
// locks of their own (the locked and _unlocked forms are one call).
#pragma once

#include <stdio.h>
#include <wchar.h>

#include <cstdint>
#include <memory>

#include "clientfs/HandleClientFile.h"
#include "interpose/context/streams/StreamWrapper.h"

// fputc and its twins, __overflow (the low byte of c): c as unsigned char,
// or EOF when the byte was not written.
[[nodiscard]] int PutcToHandle(ClientFile& handle, int c);
// fputs (newline false) and puts (true): the length (plus one for the
// newline), capped at INT_MAX; EOF on a failed or short write.
[[nodiscard]] int PutsToHandle(ClientFile& handle, const char* text, bool newline);
// putw: the int as it lies in memory; the value, or EOF.
[[nodiscard]] int PutwToHandle(ClientFile& handle, int value);
// fputwc and its twins: the character's multibyte form; c, or WEOF.
[[nodiscard]] wint_t PutwcToHandle(ClientFile& handle, wchar_t c);
// fwrite: whole items written; a failed write prints the handle's error on
// standard error and gives 0.
[[nodiscard]] size_t FwriteToHandle(NamedClientFile& handle, const void* buffer, size_t size,
                                    size_t count);

// fgetc and its twins, __uflow: the byte, or EOF (stream bits untouched).
[[nodiscard]] int GetcFromHandle(ClientFile& handle);
// getw: the int, EOF on error, EOF with EIO on a short read.
[[nodiscard]] int GetwFromHandle(ClientFile& handle);
// ungetc: c pushed into the stream wrapper (made through `replacer` when
// there is none) and the end-of-file bit cleared; EOF is refused.
[[nodiscard]] int UngetcToHandle(FILE* stream, const std::shared_ptr<HandleClientFile>& handle,
                                 HandleReplacer& replacer, int c);

// fseek: success is decided by errno alone (a seek that sets none
// succeeded); success clears the end-of-file bit. 0 or -1.
[[nodiscard]] int FseekHandle(FILE* stream, ClientFile& handle, int64_t offset, int whence);
// ftell, fgetpos (offset field only; always 0), fsetpos (always 0), rewind.
[[nodiscard]] int64_t FtellHandle(ClientFile& handle);
[[nodiscard]] int FgetposHandle(ClientFile& handle, int64_t* offset);
[[nodiscard]] int FsetposHandle(ClientFile& handle, int64_t offset);
void RewindHandle(ClientFile& handle);

// feof: the handle's answer, errno kept. ferror: the handle's error text,
// else (when streamBit) the stream's error bit. clearerr: both bits
// cleared and errno 0, which empties the text of handles that follow errno.
[[nodiscard]] int FeofHandle(HandleClientFile& handle);
[[nodiscard]] int FerrorHandle(FILE* stream, HandleClientFile& handle, bool streamBit);
void ClearerrStream(FILE* stream);
