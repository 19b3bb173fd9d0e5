/*
 * Formatted stream calls are split here between a handle's back end and the C library. Each body
 * looks up the handle once its pointer arguments prove non-null, and a miss or a null falls
 * through to the real call. Only one of the two paths ever consumes the va_list, which could not
 * be read twice. The shared_ptr held in the if keeps the handle alive until the back end returns.
 */
#include "interpose/bodies/streams/StreamFormatBodies.h"

#include "interpose/bodies/streams/StreamCallBodies.h"
#include "interpose/bodies/streams/StreamReplacer.h"
#include "interpose/context/streams/StreamFormat.h"
#include "interpose/context/streams/StreamLines.h"
#include "interpose/context/streams/StreamScan.h"
#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace tavo {

// A non-negative fd wins over the stream: with fd 1 the lookup asks for descriptor 1 and never
// reads the stream's own, while -1 takes it from the stream.
int VprintfBody(AlternateFS* context, RealVprintfFn real, FILE* stream, int fd, int checkFlag,
                const char* format, va_list ap) {
  if (format && (stream || fd >= 0))
    if (auto h = RoutedStreamHandle(context, stream, true, fd))
      return VprintfToHandle(*h, checkFlag, format, ap);
  return real(stream, checkFlag, format, ap);
}

int VdprintfBody(AlternateFS* context, int fd, const char* format, va_list ap) {
  if (format && fd >= 0)
    if (auto h = RoutedStreamHandle(context, nullptr, true, fd))
      return VprintfToHandle(*h, -1, format, ap);
  return real_vdprintf(fd, format, ap);
}

// Looks up descriptor 1 itself, not whatever descriptor stdout currently has.
int VprintfChkBody(AlternateFS* context, int flag, const char* format, va_list ap) {
  if (format)
    if (auto h = RoutedStreamHandle(context, nullptr, true, 1))
      return VprintfToHandle(*h, -1, format, ap);
  return real___vprintf_chk(flag, format, ap);
}

int VwprintfBody(AlternateFS* context, RealVwprintfFn real, FILE* stream, int checkFlag,
                 const wchar_t* format, va_list ap) {
  if (format && stream)
    if (auto h = RoutedStreamHandle(context, stream, true))
      return VwprintfToHandle(*h, checkFlag, format, ap);
  return real(stream, checkFlag, format, ap);
}

int VscanfBody(AlternateFS* context, RealVscanfFn real, FILE* stream, int checkFlag,
               const char* format, va_list ap) {
  // Input passes false, so the lookup leaves the handle's ownership unrefreshed.
  if (format && stream)
    if (auto h = RoutedStreamHandle(context, stream, false)) {
      // Lets the back end put a stream wrapper in the handle's place in the context's tables; it
      // lives only for this call.
      ContextReplacer replacer(*context);
      return VscanfFromHandle(h, replacer, checkFlag, format, ap);
    }
  return real(stream, checkFlag, format, ap);
}

int VwscanfBody(AlternateFS* context, RealVwscanfFn real, FILE* stream, int checkFlag,
                const wchar_t* format, va_list ap) {
  if (format && stream)
    if (auto h = RoutedStreamHandle(context, stream, false)) {
      ContextReplacer replacer(*context);
      return VwscanfFromHandle(h, replacer, checkFlag, format, ap);
    }
  return real(stream, checkFlag, format, ap);
}

ssize_t GetdelimBody(AlternateFS* context, RealGetdelimFn real, char** line, size_t* size,
                     int delimiter, FILE* stream) {
  if (line && size && stream)
    if (auto h = RoutedStreamHandle(context, stream, false)) {
      ContextReplacer replacer(*context);
      // The program will free or regrow *line itself, so the buffer must come from its own
      // allocator.
      return GetdelimFromHandle(h, replacer, line, size, delimiter, PlainMalloc, PlainRealloc);
    }
  return real(line, size, delimiter, stream);
}

}  // namespace tavo
