// Pass-through forms of the variadic open family and the control entry.
// The mode is read only when the flags ask for one (O_CREAT or O_TMPFILE).
#include <fcntl.h>
#include <stdarg.h>

#include "interpose/exports/Export.h"
#include "interpose/runtime/RealFunctions.h"


#define TAVO_READ_MODE(flags)                                            \
  mode_t mode = 0;                                                       \
  if (OpenTakesMode(flags)) {                                                \
    va_list ap;                                                          \
    va_start(ap, flags);                                                 \
    mode = static_cast<mode_t>(va_arg(ap, int));                         \
    va_end(ap);                                                          \
  }

TAVO_EXPORT int open(const char* path, int flags, ...) {
  TAVO_READ_MODE(flags)
  return real_open(path, flags, mode);
}
TAVO_EXPORT int open64(const char* path, int flags, ...) {
  TAVO_READ_MODE(flags)
  return real_open64(path, flags, mode);
}
TAVO_EXPORT int openat(int dirfd, const char* path, int flags, ...) {
  TAVO_READ_MODE(flags)
  return real_openat(dirfd, path, flags, mode);
}
TAVO_EXPORT int openat64(int dirfd, const char* path, int flags, ...) {
  TAVO_READ_MODE(flags)
  return real_openat64(dirfd, path, flags, mode);
}

// No command is served before the interposition context exists.
TAVO_EXPORT int __tavo_ctl(int command, void* argument) { return -1; }
