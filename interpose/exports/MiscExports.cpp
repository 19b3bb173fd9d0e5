// The remaining exports: isfdtype, setpgid, ptrace, syscall and the
// error functions, over MiscBodies.h.
#include <stdarg.h>
#include <sys/stat.h>

#include "interpose/bodies/MiscBodies.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

using namespace tavo;

TAVO_EXPORT int isfdtype(int fd, int type) try {
  return IsfdtypeBody(GetAlternateFS(), fd, type);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int setpgid(pid_t pid, pid_t pgid) try {
  return SetpgidBody(GetAlternateFS(), pid, pgid);
} TAVO_EXPORT_BOUNDARY(-1)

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
  return SyscallBody(GetAlternateFS(), number, a);
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT void error(int status, int errnum, const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  ErrorBody(GetAlternateFS(), status, errnum, format, ap);
  va_end(ap);
} TAVO_EXPORT_BOUNDARY()

TAVO_EXPORT void error_at_line(int status, int errnum, const char* file, unsigned int line,
                               const char* format, ...) try {
  va_list ap;
  va_start(ap, format);
  ErrorAtLineBody(GetAlternateFS(), status, errnum, file, line, format, ap);
  va_end(ap);
} TAVO_EXPORT_BOUNDARY()
