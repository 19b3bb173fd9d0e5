// Pass-through forms of vfork and clone.
#include <stdarg.h>

#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "libc/VariadicArgs.h"

// The child of vfork returns through this frame and the ones below it; the
// stub puts them back for the parent, up to this function's return slot.
TAVO_EXPORT __attribute__((returns_twice)) pid_t vfork(void) try {
  return real_vfork(static_cast<char*>(__builtin_frame_address(0)) + sizeof(void*));
} TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) try {
  va_list ap;
  va_start(ap, arg);
  tavo::CloneExtraArgs extra = tavo::ReadCloneArgs(flags, ap);
  va_end(ap);
  return real_clone(fn, stack, flags, arg, extra.parentTid, extra.tls, extra.childTid);
} TAVO_EXPORT_BOUNDARY(-1)
