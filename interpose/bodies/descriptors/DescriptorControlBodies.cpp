#include "interpose/bodies/descriptors/DescriptorControlBodies.h"

#include <fcntl.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/context/AlternateFS.h"
#include "libc/FcntlShape.h"

namespace tavo {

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
    case FcntlPathQuery:
      return FcntlRoute::kBefore;
    default:
      return FcntlRoute::kNone;
  }
}

}  // namespace

int FcntlBody(AlternateFS* context, RealFcntlFn real, int fd, int cmd, long arg) {
  FcntlRoute route = RouteOf(cmd);
  AlternateFS* c = route == FcntlRoute::kNone ? nullptr : Serving(context);
  if (c && route == FcntlRoute::kBefore) {
    int r = c->Fcntl(kNotHandled, fd, cmd, arg);
    if (r != kNotHandled) return r;
  }
  int r = real(fd, cmd, arg);
  if (c && route == FcntlRoute::kAfterSuccess && r != -1) return c->Fcntl(r, fd, cmd, arg);
  return r;
}

}  // namespace tavo
