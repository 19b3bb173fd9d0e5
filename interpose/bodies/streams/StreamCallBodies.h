// Bodies of the byte-level stdio interposers (characters, strings, blocks,
// positions, status and buffering). On a stream whose descriptor has a
// handle the call goes straight to the handle (StreamCalls.h); on any
// other stream, or without a serving context, to the real function given.
// Output calls refresh the handle's ownership first. Each answers as the C
// library does and throws nothing. Any thread.
#pragma once

#include <stdio.h>
#include <wchar.h>

#include <sys/types.h>

#include <memory>

#include "interpose/bodies/BodySupport.h"
#include "libc/StreamDescriptor.h"

namespace tavo {

// RoutedStreamHandle past its quick answer: fd's handle, or empty.
[[nodiscard]] std::shared_ptr<HandleClientFile> RoutedHandleOf(AlternateFS& context, int fd,
                                                               bool output);

// The descriptor whose handle would serve a call on `stream` (descriptor
// `fd` when given), or -1 when the call surely goes to the C library: no
// serving context, a stream without a descriptor (a memory stream), or a
// descriptor with no handle and nothing to adopt. Every stream call asks
// this first, and almost always of a stream that is not routed; the answer
// comes from the descriptor's lock-free marks, without a call.
[[nodiscard, gnu::always_inline]] inline int RoutableDescriptor(AlternateFS* context, FILE* stream,
                                                                int fd) {
  AlternateFS* fs = Serving(context);
  if (!fs) return -1;
  if (fd < 0) {
    if (!stream) return -1;
    fd = StreamDescriptor(stream);
    if (fd < 0) return -1;
  }
  return fs->KnownForeign(fd) ? -1 : fd;
}

// The handle of a routed stream (descriptor `fd` when given, else the
// stream's), or empty; output: refresh its ownership.
[[nodiscard, gnu::always_inline]] inline std::shared_ptr<HandleClientFile> RoutedStreamHandle(
    AlternateFS* context, FILE* stream, bool output, int fd = -1) {
  const int routable = RoutableDescriptor(context, stream, fd);
  if (routable < 0) return nullptr;
  return RoutedHandleOf(*context, routable, output);
}

// What a stream export runs: the C library's function straight away,
// real(args...), when the stream (or descriptor fd, when not negative)
// surely is not routed; else the body, body(context, real, args...), which
// looks again and serves the call. The body alone answers the same; this
// only spares an ordinary stream the body's call.
template <typename Real, typename Body, typename... Args>
[[gnu::always_inline]] inline auto StreamCall(AlternateFS* context, FILE* stream, int fd, Real real,
                                              Body body, Args... args) {
  if (RoutableDescriptor(context, stream, fd) < 0) [[likely]]
    return real(args...);
  return body(context, real, args...);
}

int FputcBody(AlternateFS* context, int (*real)(int, FILE*), int c, FILE* stream);
int PutcharBody(AlternateFS* context, int (*real)(int), int c);
int OverflowBody(AlternateFS* context, int (*real)(FILE*, int), FILE* stream, int c);
int FputsBody(AlternateFS* context, int (*real)(const char*, FILE*), const char* s, FILE* stream);
int PutsBody(AlternateFS* context, const char* s);
int PutwBody(AlternateFS* context, int w, FILE* stream);
wint_t FputwcBody(AlternateFS* context, wint_t (*real)(wchar_t, FILE*), wchar_t c, FILE* stream);
int FputwsBody(AlternateFS* context, int (*real)(const wchar_t*, FILE*), const wchar_t* s,
               FILE* stream);
size_t FwriteBody(AlternateFS* context, size_t (*real)(const void*, size_t, size_t, FILE*),
                  const void* buffer, size_t size, size_t count, FILE* stream);

int FgetcBody(AlternateFS* context, int (*real)(FILE*), FILE* stream);
int GetwBody(AlternateFS* context, FILE* stream);
wint_t FgetwcBody(AlternateFS* context, wint_t (*real)(FILE*), FILE* stream);
wchar_t* FgetwsBody(AlternateFS* context, wchar_t* (*real)(wchar_t*, int, FILE*), wchar_t* ws,
                    int n, FILE* stream);
char* FgetsBody(AlternateFS* context, char* (*real)(char*, int, FILE*), char* s, int n,
                FILE* stream);
char* FgetsChkBody(AlternateFS* context, char* (*real)(char*, size_t, int, FILE*), char* s,
                   size_t size, int n, FILE* stream);
int UngetcBody(AlternateFS* context, int (*real)(int, FILE*), int c, FILE* stream);
size_t FreadBody(AlternateFS* context, size_t (*real)(void*, size_t, size_t, FILE*),
                 void* buffer, size_t size, size_t count, FILE* stream);
size_t FreadChkBody(AlternateFS* context, size_t (*real)(void*, size_t, size_t, size_t, FILE*),
                    size_t (*fread)(void*, size_t, size_t, FILE*), void* buffer,
                    size_t bufferLength, size_t size, size_t count, FILE* stream);

int FseekBody(AlternateFS* context, int (*real)(FILE*, off64_t, int), FILE* stream,
              off64_t offset, int whence);
off64_t FtellBody(AlternateFS* context, off64_t (*real)(FILE*), FILE* stream);
void RewindBody(AlternateFS* context, FILE* stream);
// fgetpos and fsetpos on a routed stream: true when served (the result is
// then 0); the fpos record is read and written only in its offset field.
[[nodiscard]] bool FgetposRouted(AlternateFS* context, FILE* stream, off64_t* offset);
[[nodiscard]] bool FsetposRouted(AlternateFS* context, FILE* stream, off64_t offset);
int FeofBody(AlternateFS* context, int (*real)(FILE*), FILE* stream);
int FerrorBody(AlternateFS* context, int (*real)(FILE*), FILE* stream, bool streamBit);
void ClearerrBody(AlternateFS* context, FILE* stream);
// setvbuf and its relatives: true when the call is to be left undone.
[[nodiscard]] bool BufferingIsOurs(AlternateFS* context, FILE* stream);

}  // namespace tavo
