// Byte-level stdio exports (characters, strings, blocks, positions, status,
// buffering) over the bodies of StreamCallBodies.h. The locked and
// _unlocked forms share a body; each passes its own real function for
// ordinary streams, which StreamCall calls without the body's call.
#undef _FORTIFY_SOURCE
#include "interpose/bodies/streams/StreamCallBodies.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

namespace {

// A body that calls its C library function by name, in the shape that
// StreamCall calls a body.
template <auto Body>
constexpr auto WithoutReal = [](AlternateFS* context, auto, auto... args) {
  return Body(context, args...);
};

}  // namespace

#define TAVO_PUTC(name) \
  TAVO_EXPORT int name(int c, FILE* s) try {                   \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FputcBody, c, s);      \
  } TAVO_EXPORT_BOUNDARY(EOF)
TAVO_PUTC(fputc)
TAVO_PUTC(putc)
TAVO_PUTC(_IO_putc)
TAVO_PUTC(fputc_unlocked)
TAVO_PUTC(_IO_putc_unlocked)
#undef TAVO_PUTC

TAVO_EXPORT int putchar(int c) try {
  return StreamCall(GetAlternateFS(), nullptr, 1, real_putchar, PutcharBody, c);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int putchar_unlocked(int c) try {
  return StreamCall(GetAlternateFS(), nullptr, 1, real_putchar_unlocked, PutcharBody, c);
} TAVO_EXPORT_BOUNDARY(-1)

#define TAVO_OVERFLOW(name)                                    \
  TAVO_EXPORT int name(FILE* s, int c) try {                   \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, OverflowBody, s, c); \
  } TAVO_EXPORT_BOUNDARY(EOF)
TAVO_OVERFLOW(__overflow)
TAVO_OVERFLOW(_IO_file_overflow)
TAVO_OVERFLOW(_IO_new_file_overflow)
#undef TAVO_OVERFLOW

TAVO_EXPORT int fputs(const char* s, FILE* f) try {
  return StreamCall(GetAlternateFS(), f, -1, real_fputs, FputsBody, s, f);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fputs_unlocked(const char* s, FILE* f) try {
  return StreamCall(GetAlternateFS(), f, -1, real_fputs_unlocked, FputsBody, s, f);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int puts(const char* s) try {
  return StreamCall(GetAlternateFS(), nullptr, 1, real_puts, WithoutReal<PutsBody>, s);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int putw(int w, FILE* f) try {
  return StreamCall(GetAlternateFS(), f, -1, real_putw, WithoutReal<PutwBody>, w, f);
} TAVO_EXPORT_BOUNDARY(-1)

#define TAVO_PUTWC(name)                                          \
  TAVO_EXPORT wint_t name(wchar_t c, FILE* s) try {               \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FputwcBody, c, s);       \
  } TAVO_EXPORT_BOUNDARY(WEOF)
TAVO_PUTWC(fputwc)
TAVO_PUTWC(putwc)
TAVO_PUTWC(_IO_putwc)
TAVO_PUTWC(fputwc_unlocked)
#undef TAVO_PUTWC

TAVO_EXPORT int fputws(const wchar_t* s, FILE* f) try {
  return StreamCall(GetAlternateFS(), f, -1, real_fputws, FputwsBody, s, f);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fputws_unlocked(const wchar_t* s, FILE* f) try {
  return StreamCall(GetAlternateFS(), f, -1, real_fputws_unlocked, FputwsBody, s, f);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT size_t fwrite(const void* p, size_t size, size_t n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fwrite, FwriteBody, p, size, n, s);
} TAVO_EXPORT_BOUNDARY(0)
TAVO_EXPORT size_t fwrite_unlocked(const void* p, size_t size, size_t n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fwrite_unlocked, FwriteBody, p, size, n, s);
} TAVO_EXPORT_BOUNDARY(0)

#define TAVO_GETC(name) \
  TAVO_EXPORT int name(FILE* s) try {                           \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FgetcBody, s);         \
  } TAVO_EXPORT_BOUNDARY(EOF)
TAVO_GETC(fgetc)
TAVO_GETC(getc)
TAVO_GETC(_IO_getc)
TAVO_GETC(fgetc_unlocked)
TAVO_GETC(getc_unlocked)
TAVO_GETC(_IO_getc_unlocked)
TAVO_GETC(__uflow)
#undef TAVO_GETC

TAVO_EXPORT int getw(FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_getw, WithoutReal<GetwBody>, s);
} TAVO_EXPORT_BOUNDARY(-1)

#define TAVO_GETWC(name)                                                                   \
  TAVO_EXPORT wint_t name(FILE* s) try {                        \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FgetwcBody, s);        \
  } TAVO_EXPORT_BOUNDARY(WEOF)
TAVO_GETWC(fgetwc)
TAVO_GETWC(getwc)
TAVO_GETWC(_IO_getwc)
TAVO_GETWC(fgetwc_unlocked)
#undef TAVO_GETWC

TAVO_EXPORT wchar_t* fgetws(wchar_t* ws, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fgetws, FgetwsBody, ws, n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT wchar_t* fgetws_unlocked(wchar_t* ws, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fgetws_unlocked, FgetwsBody, ws, n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* fgets(char* b, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fgets, FgetsBody, b, n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* fgets_unlocked(char* b, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fgets_unlocked, FgetsBody, b, n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* __fgets_chk(char* b, size_t size, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real___fgets_chk, FgetsChkBody, b, size, n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)
TAVO_EXPORT char* __fgets_unlocked_chk(char* b, size_t size, int n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real___fgets_unlocked_chk, FgetsChkBody, b, size,
                    n, s);
} TAVO_EXPORT_BOUNDARY(nullptr)

#define TAVO_UNGETC(name)                                        \
  TAVO_EXPORT int name(int c, FILE* s) try {                     \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, UngetcBody, c, s);      \
  } TAVO_EXPORT_BOUNDARY(EOF)
TAVO_UNGETC(ungetc)
TAVO_UNGETC(ungetc_unlocked)
TAVO_UNGETC(_IO_ungetc)
TAVO_UNGETC(_IO_ungetc_unlocked)
#undef TAVO_UNGETC

TAVO_EXPORT size_t fread(void* p, size_t size, size_t n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fread, FreadBody, p, size, n, s);
} TAVO_EXPORT_BOUNDARY(0)
TAVO_EXPORT size_t fread_unlocked(void* p, size_t size, size_t n, FILE* s) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fread_unlocked, FreadBody, p, size, n, s);
} TAVO_EXPORT_BOUNDARY(0)
TAVO_EXPORT size_t __fread_chk(void* p, size_t length, size_t size, size_t n, FILE* s) try {
  return FreadChkBody(GetAlternateFS(), real___fread_chk, fread, p, length, size, n, s);
} TAVO_EXPORT_BOUNDARY(0)
TAVO_EXPORT size_t __fread_unlocked_chk(void* p, size_t length, size_t size, size_t n,
                                        FILE* s) try {
  return FreadChkBody(GetAlternateFS(), real___fread_unlocked_chk, fread_unlocked, p, length,
                      size, n, s);
} TAVO_EXPORT_BOUNDARY(0)

TAVO_EXPORT int fseek(FILE* s, long offset, int whence) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fseek, FseekBody, s, offset, whence);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fseeko(FILE* s, off_t offset, int whence) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fseeko, FseekBody, s, offset, whence);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fseeko64(FILE* s, off64_t offset, int whence) try {
  return StreamCall(GetAlternateFS(), s, -1, real_fseeko64, FseekBody, s, offset, whence);
} TAVO_EXPORT_BOUNDARY(-1)
#define TAVO_FTELL(type, name)                                        \
  TAVO_EXPORT type name(FILE* s) try {                                \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FtellBody, s); \
  } TAVO_EXPORT_BOUNDARY(-1)
TAVO_FTELL(long, ftell)
TAVO_FTELL(off_t, ftello)
TAVO_FTELL(off64_t, ftello64)
#undef TAVO_FTELL
TAVO_EXPORT void rewind(FILE* s) try {
  StreamCall(GetAlternateFS(), s, -1, real_rewind, WithoutReal<RewindBody>, s);
} TAVO_EXPORT_BOUNDARY()
TAVO_EXPORT int fgetpos(FILE* s, fpos_t* pos) try {
  return FgetposRouted(GetAlternateFS(), s, &pos->__pos) ? 0 : real_fgetpos(s, pos);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fgetpos64(FILE* s, fpos64_t* pos) try {
  return FgetposRouted(GetAlternateFS(), s, &pos->__pos) ? 0 : real_fgetpos64(s, pos);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fsetpos(FILE* s, const fpos_t* pos) try {
  return FsetposRouted(GetAlternateFS(), s, pos->__pos) ? 0 : real_fsetpos(s, pos);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int fsetpos64(FILE* s, const fpos64_t* pos) try {
  return FsetposRouted(GetAlternateFS(), s, pos->__pos) ? 0 : real_fsetpos64(s, pos);
} TAVO_EXPORT_BOUNDARY(-1)

#define TAVO_FEOF(name)                                               \
  TAVO_EXPORT int name(FILE* s) try {                                 \
    return StreamCall(GetAlternateFS(), s, -1, real_##name, FeofBody, s); \
  } TAVO_EXPORT_BOUNDARY(-1)
TAVO_FEOF(feof)
TAVO_FEOF(feof_unlocked)
#undef TAVO_FEOF
TAVO_EXPORT int ferror(FILE* s) try {
  return FerrorBody(GetAlternateFS(), real_ferror, s, true);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int ferror_unlocked(FILE* s) try {
  return FerrorBody(GetAlternateFS(), real_ferror_unlocked, s, false);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT void clearerr(FILE* s) try {
  StreamCall(GetAlternateFS(), s, -1, real_clearerr, WithoutReal<ClearerrBody>, s);
} TAVO_EXPORT_BOUNDARY()

// A routed stream keeps no bytes in the C library's buffer, so its
// buffering mode is left as it is.
TAVO_EXPORT int setvbuf(FILE* s, char* buf, int mode, size_t size) try {
  return BufferingIsOurs(GetAlternateFS(), s) ? 0 : real_setvbuf(s, buf, mode, size);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT void setbuf(FILE* s, char* buf) try {
  if (!BufferingIsOurs(GetAlternateFS(), s)) real_setbuf(s, buf);
} TAVO_EXPORT_BOUNDARY()
TAVO_EXPORT void setbuffer(FILE* s, char* buf, size_t size) try {
  if (!BufferingIsOurs(GetAlternateFS(), s)) real_setbuffer(s, buf, size);
} TAVO_EXPORT_BOUNDARY()
TAVO_EXPORT void setlinebuf(FILE* s) try {
  if (!BufferingIsOurs(GetAlternateFS(), s)) real_setlinebuf(s);
} TAVO_EXPORT_BOUNDARY()
