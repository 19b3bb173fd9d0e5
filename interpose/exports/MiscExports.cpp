// Pass-through forms of the remaining variadic exports: ptrace, syscall and
// the error functions.
#include <stdarg.h>

#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

TAVO_EXPORT long ptrace(enum __ptrace_request request, ...) try {
  va_list ap;
  va_start(ap, request);
  tavo::PtraceArgs a = tavo::ReadPtraceArgs(request, ap);
  va_end(ap);
  return real_ptrace(request, a.pid, a.addr, a.data);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT long syscall(long number, ...) try {
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long& word : a) word = va_arg(ap, long);
  va_end(ap);
  return real_syscall_args(number, a[0], a[1], a[2], a[3], a[4], a[5]);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT void error(int status, int errnum, const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  RealErrorV(status, errnum, format, ap);
  va_end(ap);
} TAVO_EXPORT_BOUNDARY()

TAVO_EXPORT void error_at_line(int status, int errnum, const char* file, unsigned int line,
                               const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  RealErrorAtLineV(status, errnum, file, line, format, ap);
  va_end(ap);
} TAVO_EXPORT_BOUNDARY()
