// Pass-through forms of the variadic descriptor-control and remap calls:
// the optional argument is read in the shape the command gives it.
#include <stdarg.h>
#include <sys/mman.h>

#include "interpose/exports/Export.h"
#include "interpose/runtime/FcntlShape.h"
#include "interpose/runtime/RealFunctions.h"

namespace {

long ReadFcntlArg(int cmd, va_list ap) {
  switch (tavo::FcntlArgKind(tavo::FcntlCommandArgShape(cmd))) {
    case 0:
      return 0;
    case 1:
      return va_arg(ap, int);
    default:
      return va_arg(ap, long);
  }
}

}  // namespace

TAVO_EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = ReadFcntlArg(cmd, ap);
  va_end(ap);
  return real_fcntl(fd, cmd, arg);
}

TAVO_EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  long arg = ReadFcntlArg(cmd, ap);
  va_end(ap);
  return real_fcntl64(fd, cmd, arg);
}

TAVO_EXPORT int ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real_ioctl(fd, request, arg);
}

TAVO_EXPORT int ioctl64(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  return real_ioctl64(fd, request, arg);
}

TAVO_EXPORT void* mremap(void* old_addr, size_t old_size, size_t new_size, int flags, ...) {
  void* new_addr = nullptr;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    new_addr = va_arg(ap, void*);
    va_end(ap);
  }
  return real_mremap(old_addr, old_size, new_size, flags, new_addr);
}
