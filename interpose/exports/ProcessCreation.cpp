// Pass-through forms of vfork and clone.
#include <sched.h>
#include <stdarg.h>

#include "interpose/exports/Export.h"
#include "interpose/runtime/RealFunctions.h"

// The child of vfork returns through this frame and the ones below it; the
// stub puts them back for the parent, up to this function's return slot.
TAVO_EXPORT __attribute__((returns_twice)) pid_t vfork(void) {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
}

TAVO_EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
  va_list ap;
  va_start(ap, arg);
  pid_t* parentTid = nullptr;
  void* tls = nullptr;
  pid_t* childTid = nullptr;
  if (flags & (CLONE_PARENT_SETTID | CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID))
    parentTid = va_arg(ap, pid_t*);
  if (flags & (CLONE_SETTLS | CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)) tls = va_arg(ap, void*);
  if (flags & (CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID)) childTid = va_arg(ap, pid_t*);
  va_end(ap);
  return real_clone(fn, stack, flags, arg, parentTid, tls, childTid);
}
