// Formatted stream exports (printf and scanf families, getline and
// getdelim) over the bodies of StreamFormatBodies.h. Each variadic form
// hands its list to the body of its list-taking twin. scanf, wscanf,
// wprintf and dprintf are not interposed: they never reach a handle.
#undef _FORTIFY_SOURCE
#include "interpose/bodies/streams/StreamCallBodies.h"
#include "interpose/bodies/streams/StreamFormatBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

namespace {

constexpr int kPlain = -1;

// The real list-taking forms in the bodies' one shape (stream, flag, ...).
int RealVprintf(FILE*, int, const char* f, va_list ap) { return real_vprintf(f, ap); }
int RealVfprintf(FILE* s, int, const char* f, va_list ap) { return real_vfprintf(s, f, ap); }
int RealVfprintfChk(FILE* s, int flag, const char* f, va_list ap) {
  return real___vfprintf_chk(s, flag, f, ap);
}
int RealVfwprintf(FILE* s, int, const wchar_t* f, va_list ap) { return real_vfwprintf(s, f, ap); }
int RealVfwprintfChk(FILE* s, int flag, const wchar_t* f, va_list ap) {
  return real___vfwprintf_chk(s, flag, f, ap);
}
int RealVfscanf(FILE* s, int, const char* f, va_list ap) { return real_vfscanf(s, f, ap); }
int RealIsocVfscanf(FILE* s, int, const char* f, va_list ap) {
  return real___isoc99_vfscanf(s, f, ap);
}
int RealVfscanfChk(FILE* s, int flag, const char* f, va_list ap) {
  return real___vfscanf_chk(s, flag, f, ap);
}
int RealVfwscanf(FILE* s, int, const wchar_t* f, va_list ap) { return real_vfwscanf(s, f, ap); }
int RealIsocVfwscanf(FILE* s, int, const wchar_t* f, va_list ap) {
  return real___isoc99_vfwscanf(s, f, ap);
}
int RealVfwscanfChk(FILE* s, int flag, const wchar_t* f, va_list ap) {
  return real___vfwscanf_chk(s, flag, f, ap);
}
ssize_t RealGetdelim(char** l, size_t* n, int d, FILE* s) { return real_getdelim(l, n, d, s); }
ssize_t RealUnderGetdelim(char** l, size_t* n, int d, FILE* s) {
  return real___getdelim(l, n, d, s);
}

}  // namespace

// Standard output. __printf_chk keeps its flag for ordinary streams only:
// a routed standard output formats plainly. An ordinary stream goes to the
// C library after the stream test alone (see StreamCall).
TAVO_EXPORT int vprintf(const char* format, va_list ap) try {
  AlternateFS* context = GetAlternateFS();
  if (RoutableDescriptor(context, nullptr, 1) < 0) return real_vprintf(format, ap);
  return VprintfBody(context, RealVprintf, stdout, 1, kPlain, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int printf(const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = vprintf(format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __vprintf_chk(int flag, const char* format, va_list ap) try {
  AlternateFS* context = GetAlternateFS();
  if (RoutableDescriptor(context, nullptr, 1) < 0) return real___vprintf_chk(flag, format, ap);
  return VprintfChkBody(context, flag, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __printf_chk(int flag, const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = __vprintf_chk(flag, format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int vfprintf(FILE* stream, const char* format, va_list ap) try {
  AlternateFS* context = GetAlternateFS();
  if (RoutableDescriptor(context, stream, -1) < 0) return real_vfprintf(stream, format, ap);
  return VprintfBody(context, RealVfprintf, stream, -1, kPlain, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fprintf(FILE* stream, const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = vfprintf(stream, format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __vfprintf_chk(FILE* stream, int flag, const char* format, va_list ap) try {
  AlternateFS* context = GetAlternateFS();
  if (RoutableDescriptor(context, stream, -1) < 0)
    return real___vfprintf_chk(stream, flag, format, ap);
  return VprintfBody(context, RealVfprintfChk, stream, -1, flag, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __fprintf_chk(FILE* stream, int flag, const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = __vfprintf_chk(stream, flag, format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int vdprintf(int fd, const char* format, va_list ap) try {
  return VdprintfBody(GetAlternateFS(), fd, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int vfwprintf(FILE* stream, const wchar_t* format, va_list ap) try {
  return VwprintfBody(GetAlternateFS(), RealVfwprintf, stream, kPlain, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fwprintf(FILE* stream, const wchar_t* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = vfwprintf(stream, format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __vfwprintf_chk(FILE* stream, int flag, const wchar_t* format,
                                va_list ap) try {
  return VwprintfBody(GetAlternateFS(), RealVfwprintfChk, stream, flag, format, ap);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __fwprintf_chk(FILE* stream, int flag, const wchar_t* format, ...) try {
  va_list ap;
  va_start(ap, format);
  int n = __vfwprintf_chk(stream, flag, format, ap);
  va_end(ap);
  return n;
} TAVO_EXPORT_BOUNDARY(-1)

// In C++ the C library's header names fscanf, vfscanf, fwscanf and vfwscanf
// after their ISO C99 twins, so these four are defined under their own
// symbol names explicitly.
TAVO_EXPORT int StreamVfscanf(FILE*, const char*, va_list) __asm__("vfscanf");
TAVO_EXPORT int StreamFscanf(FILE*, const char*, ...) __asm__("fscanf");
TAVO_EXPORT int StreamVfwscanf(FILE*, const wchar_t*, va_list) __asm__("vfwscanf");
TAVO_EXPORT int StreamFwscanf(FILE*, const wchar_t*, ...) __asm__("fwscanf");

#define TAVO_SCAN_LIST(exported, body, real, flagArgument, flagValue, Char)              \
  TAVO_EXPORT int exported(FILE* stream, flagArgument const Char* format, va_list ap) try { \
    return body(GetAlternateFS(), real, stream, flagValue, format, ap);                 \
  } TAVO_EXPORT_BOUNDARY(-1)
#define TAVO_SCAN_VARIADIC(exported, body, real, flagArgument, flagValue, Char)          \
  TAVO_EXPORT int exported(FILE* stream, flagArgument const Char* format, ...) try {    \
    va_list ap;                                                                          \
    va_start(ap, format);                                                                \
    int n = body(GetAlternateFS(), real, stream, flagValue, format, ap);                 \
    va_end(ap);                                                                          \
    return n;                                                                            \
  } TAVO_EXPORT_BOUNDARY(-1)
#define TAVO_NO_FLAG
#define TAVO_FLAG_ARG int flag,
TAVO_SCAN_LIST(StreamVfscanf, VscanfBody, RealVfscanf, TAVO_NO_FLAG, kPlain, char)
TAVO_SCAN_VARIADIC(StreamFscanf, VscanfBody, RealVfscanf, TAVO_NO_FLAG, kPlain, char)
TAVO_SCAN_LIST(__isoc99_vfscanf, VscanfBody, RealIsocVfscanf, TAVO_NO_FLAG, kPlain, char)
TAVO_SCAN_VARIADIC(__isoc99_fscanf, VscanfBody, RealIsocVfscanf, TAVO_NO_FLAG, kPlain, char)
TAVO_SCAN_LIST(__vfscanf_chk, VscanfBody, RealVfscanfChk, TAVO_FLAG_ARG, flag, char)
TAVO_SCAN_VARIADIC(__fscanf_chk, VscanfBody, RealVfscanfChk, TAVO_FLAG_ARG, flag, char)
TAVO_SCAN_LIST(StreamVfwscanf, VwscanfBody, RealVfwscanf, TAVO_NO_FLAG, kPlain, wchar_t)
TAVO_SCAN_VARIADIC(StreamFwscanf, VwscanfBody, RealVfwscanf, TAVO_NO_FLAG, kPlain, wchar_t)
TAVO_SCAN_LIST(__isoc99_vfwscanf, VwscanfBody, RealIsocVfwscanf, TAVO_NO_FLAG, kPlain, wchar_t)
TAVO_SCAN_VARIADIC(__isoc99_fwscanf, VwscanfBody, RealIsocVfwscanf, TAVO_NO_FLAG, kPlain, wchar_t)
TAVO_SCAN_LIST(__vfwscanf_chk, VwscanfBody, RealVfwscanfChk, TAVO_FLAG_ARG, flag, wchar_t)
TAVO_SCAN_VARIADIC(__fwscanf_chk, VwscanfBody, RealVfwscanfChk, TAVO_FLAG_ARG, flag, wchar_t)
#undef TAVO_NO_FLAG
#undef TAVO_FLAG_ARG
#undef TAVO_SCAN_VARIADIC
#undef TAVO_SCAN_LIST

TAVO_EXPORT ssize_t getline(char** line, size_t* size, FILE* stream) try {
  return StreamCall(GetAlternateFS(), stream, -1, RealGetdelim, GetdelimBody, line, size, '\n',
                    stream);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t getdelim(char** line, size_t* size, int delimiter, FILE* stream) try {
  return StreamCall(GetAlternateFS(), stream, -1, RealGetdelim, GetdelimBody, line, size,
                    delimiter, stream);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT ssize_t __getdelim(char** line, size_t* size, int delimiter, FILE* stream) try {
  return StreamCall(GetAlternateFS(), stream, -1, RealUnderGetdelim, GetdelimBody, line, size,
                    delimiter, stream);
} TAVO_EXPORT_BOUNDARY(-1)
