// The variadic descriptor-control and remap calls: the optional argument
// is read in the shape the command gives it. fcntl routes the commands
// that a descriptor of ours cannot leave to its placeholder through the
// context's fcntl back end, before the real call or after its success.
#include <stdarg.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/FcntlShape.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

namespace {

enum class FcntlRoute { kNone, kBefore, kAfterSuccess };

FcntlRoute RouteOf(int cmd) {
  switch (cmd) {
    case F_DUPFD:
    case F_DUPFD_CLOEXEC:
      return FcntlRoute::kAfterSuccess;
    case F_GETFL:
    case F_SETFL:
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
    case 36:  // F_OFD_GETLK
    case 37:  // F_OFD_SETLK
    case 38:  // F_OFD_SETLKW
    case tavo::FcntlPathQuery:
      return FcntlRoute::kBefore;
    default:
      return FcntlRoute::kNone;
  }
}

int FcntlExport(int (*real)(int, int, long), int fd, int cmd, va_list ap) {
  long arg = tavo::ReadFcntlArg(cmd, ap);
  FcntlRoute route = RouteOf(cmd);
  AlternateFS* c = route == FcntlRoute::kNone ? nullptr : tavo::Serving(GetAlternateFS());
  if (c && route == FcntlRoute::kBefore) {
    int r = c->Fcntl(-2, fd, cmd, arg);
    if (r != -2) return r;
  }
  int r = real(fd, cmd, arg);
  if (c && route == FcntlRoute::kAfterSuccess && r != -1) return c->Fcntl(r, fd, cmd, arg);
  return r;
}

}  // namespace

TAVO_EXPORT int fcntl(int fd, int cmd, ...) {
  // The kernel's own flags of the descriptor, without any handling.
  if (cmd == tavo::FcntlRawGetfl) return real_fcntl(fd, F_GETFL);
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
