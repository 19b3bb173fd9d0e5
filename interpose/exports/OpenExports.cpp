// The open family, close and the control entry. The variadic forms read
// the mode only when the flags ask for one (O_CREAT or O_TMPFILE).
#include <fcntl.h>
#include <stdarg.h>

#include "interpose/bodies/descriptors/OpenBodies.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"

using namespace tavo;

#define TAVO_READ_MODE(flags)                    \
  mode_t mode = 0;                               \
  if (OpenTakesMode(flags)) {                    \
    va_list ap;                                  \
    va_start(ap, flags);                         \
    mode = static_cast<mode_t>(va_arg(ap, int)); \
    va_end(ap);                                  \
  }

namespace {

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

TAVO_EXPORT int open(const char* path, int flags, ...) try {
  TAVO_READ_MODE(flags)
  return OpenBody(GetAlternateFS(), RealOpen, path, flags, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int open64(const char* path, int flags, ...) try {
  TAVO_READ_MODE(flags)
  return OpenBody(GetAlternateFS(), RealOpen64, path, flags, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __open_2(const char* path, int flags) try {
  return OpenBody(GetAlternateFS(), RealOpenNoMode, path, flags, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __open64_2(const char* path, int flags) try {
  return OpenBody(GetAlternateFS(), RealOpen64NoMode, path, flags, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int creat(const char* path, mode_t mode) try {
  return OpenBody(GetAlternateFS(), RealCreat, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int creat64(const char* path, mode_t mode) try {
  return Creat64Body(GetAlternateFS(), path, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int openat(int dirfd, const char* path, int flags, ...) try {
  TAVO_READ_MODE(flags)
  return OpenatBody(GetAlternateFS(), dirfd, path, flags, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int openat64(int dirfd, const char* path, int flags, ...) try {
  TAVO_READ_MODE(flags)
  return Openat64Body(GetAlternateFS(), dirfd, path, flags, mode);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int __openat_2(int dirfd, const char* path, int flags) try {
  AlternateFS* c = GetAlternateFS();
  if ((flags & O_CREAT) || !path || !c) return real___openat_2(dirfd, path, flags);
  return OpenatBody(c, dirfd, path, flags, 0);
} TAVO_EXPORT_BOUNDARY(-1)
TAVO_EXPORT int close(int fd) try { return CloseBody(GetAlternateFS(), fd); } TAVO_EXPORT_BOUNDARY(-1)

TAVO_EXPORT int __tavo_ctl(int command, void* argument) try {
  return ControlBody(GetAlternateFS(), command, argument);
} TAVO_EXPORT_BOUNDARY(-1)
