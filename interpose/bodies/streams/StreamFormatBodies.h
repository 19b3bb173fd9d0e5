// Bodies of the formatted stream interposers: the printf family (narrow
// and wide, with the fortified forms), the scanf family and the delimited
// line readers. A stream whose descriptor has a handle is served by the
// stream back ends; every other call goes to the real list-taking form
// given. checkFlag -1: the plain form. Each answers as the C library does
// and throws nothing. Any thread.
#pragma once

#include <stdarg.h>
#include <stdio.h>
#include <sys/types.h>
#include <wchar.h>

class AlternateFS;

namespace tavo {

using RealVprintfFn = int (*)(FILE* stream, int flag, const char* format, va_list ap);
using RealVwprintfFn = int (*)(FILE* stream, int flag, const wchar_t* format, va_list ap);
using RealVscanfFn = int (*)(FILE* stream, int flag, const char* format, va_list ap);
using RealVwscanfFn = int (*)(FILE* stream, int flag, const wchar_t* format, va_list ap);
using RealGetdelimFn = ssize_t (*)(char** line, size_t* size, int delimiter, FILE* stream);

// Output to `stream`, or to descriptor `fd` when it is 0 or above (the
// calls that write standard output, vdprintf); the real call gets the
// stream (null for vdprintf, which the real form takes as its descriptor).
int VprintfBody(AlternateFS* context, RealVprintfFn real, FILE* stream, int fd, int checkFlag,
                const char* format, va_list ap);
// vdprintf: descriptor fd's handle, or the real vdprintf.
int VdprintfBody(AlternateFS* context, int fd, const char* format, va_list ap);
// __printf_chk and __vprintf_chk: a routed standard output formats plainly
// (the flag is not passed); an ordinary one gets the fortified form.
int VprintfChkBody(AlternateFS* context, int flag, const char* format, va_list ap);
int VwprintfBody(AlternateFS* context, RealVwprintfFn real, FILE* stream, int checkFlag,
                 const wchar_t* format, va_list ap);
int VscanfBody(AlternateFS* context, RealVscanfFn real, FILE* stream, int checkFlag,
               const char* format, va_list ap);
int VwscanfBody(AlternateFS* context, RealVwscanfFn real, FILE* stream, int checkFlag,
                const wchar_t* format, va_list ap);
// The line buffer belongs to the program (its malloc and realloc).
ssize_t GetdelimBody(AlternateFS* context, RealGetdelimFn real, char** line, size_t* size,
                     int delimiter, FILE* stream);

}  // namespace tavo
