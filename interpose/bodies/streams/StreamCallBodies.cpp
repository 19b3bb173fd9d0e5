#include "interpose/bodies/streams/StreamCallBodies.h"

#include <errno.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/streams/StreamReplacer.h"
#include "interpose/context/streams/StreamCalls.h"
#include "interpose/context/streams/StreamCharacters.h"
#include "interpose/context/streams/StreamLines.h"
#include "libc/RealFunctions.h"

namespace tavo {

std::shared_ptr<HandleClientFile> RoutedHandleOf(AlternateFS& context, int fd, bool output) {
  std::shared_ptr<HandleClientFile> handle = context.LookupHandle(fd);
  if (handle && output) (void)context.RefreshHandleOwnership(handle, false);
  return handle;
}

int FputcBody(AlternateFS* context, int (*real)(int, FILE*), int c, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutcToHandle(*h, c);
  return real(c, stream);
}

int PutcharBody(AlternateFS* context, int (*real)(int), int c) {
  if (auto h = RoutedStreamHandle(context, nullptr, true, 1)) return PutcToHandle(*h, c);
  return real(c);
}

int OverflowBody(AlternateFS* context, int (*real)(FILE*, int), FILE* stream, int c) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutcToHandle(*h, c);
  return real(stream, c);
}

int FputsBody(AlternateFS* context, int (*real)(const char*, FILE*), const char* s,
              FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutsToHandle(*h, s, false);
  return real(s, stream);
}

int PutsBody(AlternateFS* context, const char* s) {
  if (auto h = RoutedStreamHandle(context, nullptr, true, 1)) return PutsToHandle(*h, s, true);
  return real_puts(s);
}

int PutwBody(AlternateFS* context, int w, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutwToHandle(*h, w);
  return real_putw(w, stream);
}

wint_t FputwcBody(AlternateFS* context, wint_t (*real)(wchar_t, FILE*), wchar_t c,
                  FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutwcToHandle(*h, c);
  return real(c, stream);
}

int FputwsBody(AlternateFS* context, int (*real)(const wchar_t*, FILE*), const wchar_t* s,
               FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true)) return PutwsToHandle(s, *h);
  return real(s, stream);
}

size_t FwriteBody(AlternateFS* context, size_t (*real)(const void*, size_t, size_t, FILE*),
                  const void* buffer, size_t size, size_t count, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, true))
    return FwriteToHandle(*h, buffer, size, count);
  return real(buffer, size, count, stream);
}

int FgetcBody(AlternateFS* context, int (*real)(FILE*), FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return GetcFromHandle(*h);
  return real(stream);
}

int GetwBody(AlternateFS* context, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return GetwFromHandle(*h);
  return real_getw(stream);
}

wint_t FgetwcBody(AlternateFS* context, wint_t (*real)(FILE*), FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return GetwcFromHandle(*h);
  return real(stream);
}

wchar_t* FgetwsBody(AlternateFS* context, wchar_t* (*real)(wchar_t*, int, FILE*), wchar_t* ws,
                    int n, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return GetwsFromHandle(ws, n, *h);
  return real(ws, n, stream);
}

char* FgetsBody(AlternateFS* context, char* (*real)(char*, int, FILE*), char* s, int n,
                FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return FgetsFromHandle(s, n, *h);
  return real(s, n, stream);
}

char* FgetsChkBody(AlternateFS* context, char* (*real)(char*, size_t, int, FILE*), char* s,
                   size_t size, int n, FILE* stream) {
  if (size != 0 && stream && s)
    if (auto h = RoutedStreamHandle(context, stream, false))
      return FgetsCheckedFromHandle(s, size, n, *h);
  return real(s, size, n, stream);
}

int UngetcBody(AlternateFS* context, int (*real)(int, FILE*), int c, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) {
    ContextReplacer replacer(*context);
    return UngetcToHandle(stream, h, replacer, c);
  }
  return real(c, stream);
}

size_t FreadBody(AlternateFS* context, size_t (*real)(void*, size_t, size_t, FILE*),
                 void* buffer, size_t size, size_t count, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false))
    return FreadFromHandle(stream, *h, buffer, size, count);
  return real(buffer, size, count, stream);
}

size_t FreadChkBody(AlternateFS* context, size_t (*real)(void*, size_t, size_t, size_t, FILE*),
                    size_t (*fread)(void*, size_t, size_t, FILE*), void* buffer,
                    size_t bufferLength, size_t size, size_t count, FILE* stream) {
  if (!Serving(context) || !buffer || count == 0 || size == 0)
    return real(buffer, bufferLength, size, count, stream);
  return FreadChecked(buffer, bufferLength, size, count,
                      [&](void* to, size_t itemSize, size_t items) {
                        return fread(to, itemSize, items, stream);
                      });
}

int FseekBody(AlternateFS* context, int (*real)(FILE*, off64_t, int), FILE* stream,
              off64_t offset, int whence) {
  if (auto h = RoutedStreamHandle(context, stream, false))
    return FseekHandle(stream, *h, offset, whence);
  return real(stream, offset, whence);
}

off64_t FtellBody(AlternateFS* context, off64_t (*real)(FILE*), FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return FtellHandle(*h);
  return real(stream);
}

void RewindBody(AlternateFS* context, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return RewindHandle(*h);
  real_rewind(stream);
}

bool FgetposRouted(AlternateFS* context, FILE* stream, off64_t* offset) {
  auto h = RoutedStreamHandle(context, stream, false);
  if (!h) return false;
  int64_t at = 0;
  (void)FgetposHandle(*h, &at);  // always 0
  *offset = at;
  return true;
}

bool FsetposRouted(AlternateFS* context, FILE* stream, off64_t offset) {
  auto h = RoutedStreamHandle(context, stream, false);
  if (!h) return false;
  (void)FsetposHandle(*h, offset);  // always 0
  return true;
}

int FeofBody(AlternateFS* context, int (*real)(FILE*), FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return FeofHandle(*h);
  return real(stream);
}

int FerrorBody(AlternateFS* context, int (*real)(FILE*), FILE* stream, bool streamBit) {
  if (auto h = RoutedStreamHandle(context, stream, false))
    return FerrorHandle(stream, *h, streamBit);
  return real(stream);
}

void ClearerrBody(AlternateFS* context, FILE* stream) {
  if (auto h = RoutedStreamHandle(context, stream, false)) return ClearerrStream(stream);
  real_clearerr(stream);
}

bool BufferingIsOurs(AlternateFS* context, FILE* stream) {
  // An ordinary stream has neither a handle nor a record to look up.
  int fd = RoutableDescriptor(context, stream, -1);
  return fd >= 0 && (context->HasRedirectedRecord(fd) || context->LookupHandle(fd) != nullptr);
}

}  // namespace tavo
