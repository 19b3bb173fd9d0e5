// The stat family. The C library answers local paths and descriptors that
// are not ours; cloud and rewritten paths, the virtual root and our own
// descriptors go to the context's stat back ends, and so does a local path
// the C library cannot stat (it may be a cloud path that only the router
// knows). The plain names are the versioned entries with version 1, so one
// body serves both spellings. On x86-64 struct stat and struct stat64 have
// the same layout; the context fills either.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/bodies/StatBodies.h"
#include "interpose/context/attributes/StatRecords.h"
#include "interpose/exports/Export.h"
#include "interpose/exports/NullArgs.h"
#include "interpose/exports/Interception.h"
#include "libc/RealFunctions.h"

static_assert(sizeof(struct stat) == sizeof(struct stat64), "one record layout");

extern "C" {
int __xstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
}

namespace {

// The context while interception is on, else null.
AlternateFS* Context() { return tavo::InterceptionActive() ? GetAlternateFS() : nullptr; }

// The context's answer for a path, copied into the caller's record.
int ContextStat(AlternateFS& ctx, const char* path, struct stat* buf, bool follow) {
  struct stat st;
  int rc = ctx.Stat(path, &st, follow ? 0 : 1);
  if (rc != -1) CopyStat(&st, buf);
  return rc;
}

int ContextFstat(AlternateFS& ctx, int fd, const char* path, struct stat* buf, int flags) {
  struct stat st;
  int rc = ctx.Fstat(fd, path, &st, flags);
  if (rc != -1) CopyStat(&st, buf);
  return rc;
}

// __xstat and __lxstat: a local failure other than EFAULT on a non-empty
// path asks the context too (version 1 only: other layouts are the C
// library's business).
template <typename Real>
int PathStat(Real real, int ver, const char* path, struct stat* buf, bool follow) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || IsNull(buf) || !ctx) return real(ver, path, buf);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real(ver, translated, buf);
    if (rc != -1 || ver != 1 || errno == EFAULT || !*path) return rc;
  } else if (ver != 1) {
    return real(ver, translated, buf);
  }
  return ContextStat(*ctx, path, buf, follow);
}

}  // namespace

TAVO_EXPORT int __xstat(int ver, const char* path, struct stat* buf) {
  return PathStat(real___xstat_ver, ver, path, buf, true);
}

TAVO_EXPORT int __lxstat(int ver, const char* path, struct stat* buf) {
  return PathStat(real___lxstat_ver, ver, path, buf, false);
}

// Stat64Body: any local failure asks the context.
TAVO_EXPORT int __xstat64(int ver, const char* path, struct stat64* buf) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || IsNull(buf) || !ctx) return real___xstat64_ver(ver, path, buf);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real___xstat64_ver(ver, translated, buf);
    if (rc != -1) return rc;
  }
  return ctx->Stat(path, reinterpret_cast<struct stat*>(buf), 0);
}

// Lstat64Body: as __lxstat, the record filled in place.
TAVO_EXPORT int __lxstat64(int ver, const char* path, struct stat64* buf) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || IsNull(buf) || !ctx) return real___lxstat64_ver(ver, path, buf);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real___lxstat64_ver(ver, translated, buf);
    if (rc == 0 || errno == EFAULT || ver != 1 || !*path) return rc;
  } else if (ver != 1) {
    return real___lxstat64_ver(ver, translated, buf);
  }
  return ctx->Stat(path, reinterpret_cast<struct stat*>(buf), 1);
}

// Our descriptors never reach the C library, which would describe the
// placeholder; a foreign descriptor the C library cannot stat is offered
// to the context as well.
TAVO_EXPORT int __fxstat(int ver, int fd, struct stat* buf) {
  AlternateFS* ctx = Context();
  if (IsNull(buf) || !ctx) return real___fxstat_ver(ver, fd, buf);
  if (!ctx->LookupHandle(fd)) {
    if (real___fxstat_ver(ver, fd, buf) == 0) return 0;
  }
  return ContextFstat(*ctx, fd, nullptr, buf, AT_SYMLINK_NOFOLLOW);
}

// Fstat64Body: no fall-back for foreign descriptors.
TAVO_EXPORT int __fxstat64(int ver, int fd, struct stat64* buf) {
  AlternateFS* ctx = Context();
  if (IsNull(buf) || !ctx || !ctx->LookupHandle(fd)) return real___fxstat64_ver(ver, fd, buf);
  return ctx->Fstat(fd, nullptr, reinterpret_cast<struct stat*>(buf), AT_SYMLINK_NOFOLLOW);
}

TAVO_EXPORT int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags) {
  AlternateFS* ctx = Context();
  if (IsNull(buf) || !ctx) return real___fxstatat_ver(ver, dirfd, path, buf, flags);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool ours = dirfd != kAtFdCwd && ctx->LookupHandle(dirfd) != nullptr;
  if (!ours && !(tp.get().flags & kTpOwned) && !tp.get().RoutedAtOnce()) {
    if (real___fxstatat_ver(ver, dirfd, path, buf, flags) == 0) return 0;
  }
  return ContextFstat(*ctx, dirfd, path, buf, flags);
}

TAVO_EXPORT int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf,
                             int flags) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || IsNull(buf) || !ctx) return real___fxstatat64_ver(ver, dirfd, path, buf, flags);
  return FstatatBody(*ctx, ver, dirfd, path, reinterpret_cast<struct stat*>(buf), flags);
}

// StatxRouteBody: the kernel answers local paths; EINVAL (a mask or flag
// it rejects) is final there.
TAVO_EXPORT int statx(int dirfd, const char* path, int flags, unsigned int mask,
                      struct statx* buf) {
  AlternateFS* ctx = GetAlternateFS();
  if (!ctx || IsNull(path)) return real_statx(dirfd, path, flags, mask, buf);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  const char* translated = tp.get().path ? tp.get().path : path;
  bool routed = tp.get().RoutedAtOnce();
  int rc = -1;
  if (!routed) {
    rc = real_statx(dirfd, translated, flags, mask, buf);
    if (rc == 0 || errno == EINVAL) return rc;
  }
  if (tavo::InterceptionActive() && !IsNull(buf)) return StatxBody(*ctx, dirfd, path, flags, mask, buf);
  return routed ? real_statx(dirfd, translated, flags, mask, buf) : rc;
}

TAVO_EXPORT int stat(const char* path, struct stat* buf) { return __xstat(1, path, buf); }
TAVO_EXPORT int stat64(const char* path, struct stat64* buf) { return __xstat64(1, path, buf); }
TAVO_EXPORT int lstat(const char* path, struct stat* buf) { return __lxstat(1, path, buf); }
TAVO_EXPORT int lstat64(const char* path, struct stat64* buf) { return __lxstat64(1, path, buf); }
TAVO_EXPORT int fstat(int fd, struct stat* buf) { return __fxstat(1, fd, buf); }
TAVO_EXPORT int fstat64(int fd, struct stat64* buf) { return __fxstat64(1, fd, buf); }
TAVO_EXPORT int fstatat(int dirfd, const char* path, struct stat* buf, int flags) {
  return __fxstatat(1, dirfd, path, buf, flags);
}
TAVO_EXPORT int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) {
  return __fxstatat64(1, dirfd, path, buf, flags);
}
