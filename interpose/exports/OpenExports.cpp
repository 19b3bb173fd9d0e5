// The open family, close and the control entry. The forms with an
// optional mode read it only when the flags ask for one (O_CREAT or
// O_TMPFILE).
#include <fcntl.h>

#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

// The opens that take an optional mode are defined with the mode as a
// fixed last argument under a private C++ name bound to the export's
// symbol: on x86-64 an optional argument travels in the same register as a
// fixed one, and a definition that reads its list with va_start could not
// end in a jump to its body. The register holds whatever the caller left
// there when it passed no mode, so the mode counts only when the flags ask
// for one (O_CREAT or O_TMPFILE), as the C library reads it.
#if !defined(__x86_64__)
#error "the open exports read the optional mode as x86-64 passes it"
#endif
#define TAVO_OPEN_EXPORT(name, ...)                                             \
  extern "C" __attribute__((visibility("default"))) int tavo_export_##name( \
      __VA_ARGS__) __asm__(#name);                                          \
  int tavo_export_##name(__VA_ARGS__)

namespace {

mode_t ModeIfTaken(int flags, mode_t mode) { return OpenTakesMode(flags) ? mode : 0; }

int RealOpen(const char* p, int f, mode_t m) { return real_open(p, f, m); }
int RealOpen64(const char* p, int f, mode_t m) { return real_open64(p, f, m); }
int RealOpenNoMode(const char* p, int f, mode_t) { return real_open_nomode(p, f); }
int RealOpen64NoMode(const char* p, int f, mode_t) { return real_open64_nomode(p, f); }
int RealCreat(const char* p, int, mode_t m) { return real_creat(p, m); }

// Hooks of the context into the open family, installed before the context
// is built (priority 210): the owner of handles and locks is what
// __tavo_ctl 0x8000 registered, or getpid(); an inherited descriptor is
// re-opened by the open back end with plain URI selection.
__attribute__((constructor(205))) void InstallOpenHooks() {
  ContextHooks& hooks = GetContextHooks();
  hooks.lockPidSource = [] { return ControlLockPid(); };
  hooks.openForAdoption = [](AlternateFS& context, const std::string& path, int flags,
                             mode_t mode) { return context.wrap_open(path.c_str(), flags, mode, true); };
}

}  // namespace

TAVO_OPEN_EXPORT(open, const char* path, int flags, mode_t mode) {
  return OpenBody(GetAlternateFS(), RealOpen, path, flags, ModeIfTaken(flags, mode));
}
TAVO_OPEN_EXPORT(open64, const char* path, int flags, mode_t mode) {
  return OpenBody(GetAlternateFS(), RealOpen64, path, flags, ModeIfTaken(flags, mode));
}
TAVO_EXPORT int __open_2(const char* path, int flags) {
  return OpenBody(GetAlternateFS(), RealOpenNoMode, path, flags, 0);
}
TAVO_EXPORT int __open64_2(const char* path, int flags) {
  return OpenBody(GetAlternateFS(), RealOpen64NoMode, path, flags, 0);
}
TAVO_EXPORT int creat(const char* path, mode_t mode) {
  return OpenBody(GetAlternateFS(), RealCreat, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}
TAVO_EXPORT int creat64(const char* path, mode_t mode) {
  return Creat64Body(GetAlternateFS(), path, mode);
}
TAVO_OPEN_EXPORT(openat, int dirfd, const char* path, int flags, mode_t mode) {
  return OpenatBody(GetAlternateFS(), dirfd, path, flags, ModeIfTaken(flags, mode));
}
TAVO_OPEN_EXPORT(openat64, int dirfd, const char* path, int flags, mode_t mode) {
  return Openat64Body(GetAlternateFS(), dirfd, path, flags, ModeIfTaken(flags, mode));
}
TAVO_EXPORT int __openat_2(int dirfd, const char* path, int flags) {
  AlternateFS* c = GetAlternateFS();
  if ((flags & O_CREAT) || !path || !c) return real___openat_2(dirfd, path, flags);
  return OpenatBody(c, dirfd, path, flags, 0);
}
TAVO_EXPORT int close(int fd) { return CloseBody(GetAlternateFS(), fd); }

TAVO_EXPORT int __tavo_ctl(int command, void* argument) try {
  return ControlBody(GetAlternateFS(), command, argument);
} TAVO_EXPORT_BOUNDARY(-1)
