// Pass-through forms of the variadic descriptor-control and remap calls:
// the optional argument is read in the shape the command gives it.
#include <stdarg.h>

#include "interpose/exports/Export.h"
#include "interpose/runtime/RealFunctions.h"
#include "interpose/runtime/VariadicArgs.h"

namespace {

int FcntlExport(int (*real)(int, int, long), int fd, int cmd, va_list ap) {
  return real(fd, cmd, tavo::ReadFcntlArg(cmd, ap));
}

}  // namespace

TAVO_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = FcntlExport(real_fcntl, fd, cmd, ap);
  va_end(ap);
  return r;
}

TAVO_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  int r = FcntlExport(real_fcntl64, fd, cmd, ap);
  va_end(ap);
  return r;
}

// One word is passed on, the C library's ioctl reads at most one.
TAVO_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  int r = real_ioctl(fd, request, va_arg(ap, void*));
  va_end(ap);
  return r;
}

TAVO_EXPORT int ioctl64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  int r = real_ioctl64(fd, request, va_arg(ap, void*));
  va_end(ap);
  return r;
}

TAVO_EXPORT void* mremap(void* old_addr, size_t old_size, size_t new_size, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  void* new_addr = tavo::ReadMremapAddress(flags, ap);
  va_end(ap);
  return real_mremap(old_addr, old_size, new_size, flags, new_addr);
}
