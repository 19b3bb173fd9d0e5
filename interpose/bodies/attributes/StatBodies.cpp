#include "interpose/bodies/attributes/StatBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/CallBoundary.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/StatRecords.h"
#include "libc/RealFunctions.h"

static_assert(sizeof(struct stat) == sizeof(struct stat64), "one record layout");

namespace {

// fstatat's steps; tryLocal is false when the caller's own C library call
// on the same path has just failed: asking the kernel again would only
// fail again, one system call per stat of a cloud entry.
int FstatatSteps(AlternateFS& context, int dirfd, const char* path, struct stat* record, int flags,
                 bool tryLocal) {
  std::shared_ptr<HandleClientFile> dir;
  TranslatedPathHolder tp(context.TranslateAtPath(dirfd, path, &dir, nullptr));
  const char* p = tp.get().path ? tp.get().path : path;
  bool ours = dirfd != kAtFdCwd && context.LookupFakingHandle(dirfd) != nullptr;
  if (tryLocal && !ours && !(tp.get().flags & kTpOwned) && !tp.get().RoutedAtOnce()) {
    if (real_fstatat(dirfd, p, record, flags) == 0) return 0;
  }
  return context.Fstat(dirfd, p, record, flags);
}

int StatxSteps(AlternateFS& context, int dirfd, const char* path, int flags, unsigned mask,
               struct statx* record, bool tryLocal) {
  struct stat st;
  if (FstatatSteps(context, dirfd, path, &st, flags & (AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), tryLocal) != 0)
    return -1;
  FillStatxFromStat(st, mask, record);
  return 0;
}

}  // namespace

int FstatatBody(AlternateFS& context, int version, int dirfd, const char* path, struct stat* record,
                int flags) {
  (void)version;  // the 64-bit record is the only layout on x86-64
  return FstatatSteps(context, dirfd, path, record, flags, true);
}

int StatxBody(AlternateFS& context, int dirfd, const char* path, int flags, unsigned mask,
              struct statx* record) {
  return StatxSteps(context, dirfd, path, flags, mask, record, true);
}

namespace tavo {

namespace {

// The context's answer for a path, copied into the caller's record; tp is
// the body's own classification of it (mode 1 when following).
int ContextStat(AlternateFS& ctx, const char* path, const TranslatedPath& tp, struct stat* buf, bool follow) {
  struct stat st;
  int rc = ctx.StatClassified(path, tp, follow ? 1 : 0, &st, follow ? 0 : 1);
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
int PathStat(AlternateFS* ctx, Real real, int ver, const char* path, struct stat* buf,
             bool follow) try {
  if (IsNull(path) || IsNull(buf) || !ctx) return real(ver, path, buf);
  // The record is probed only before the context fills it: the C
  // library's call answers a bad record with EFAULT itself.
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real(ver, translated, buf);
    if (rc != -1 || ver != 1 || errno == EFAULT || !*path) return rc;
  } else if (ver != 1) {
    return real(ver, translated, buf);
  }
  if (BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  return ContextStat(*ctx, path, tp.get(), buf, follow);
} TAVO_CALL_BOUNDARY(-1)

}  // namespace

int XstatBody(AlternateFS* ctx, int ver, const char* path, struct stat* buf) {
  return PathStat(ctx, real___xstat_ver, ver, path, buf, true);
}

int LxstatBody(AlternateFS* ctx, int ver, const char* path, struct stat* buf) {
  return PathStat(ctx, real___lxstat_ver, ver, path, buf, false);
}

// __xstat64: any local failure asks the context.
int Xstat64Body(AlternateFS* ctx, int ver, const char* path, struct stat64* buf) try {
  if (IsNull(path) || IsNull(buf) || !ctx) return real___xstat64_ver(ver, path, buf);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real___xstat64_ver(ver, translated, buf);
    if (rc != -1) return rc;
  }
  if (BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  return ctx->StatClassified(path, tp.get(), 1, reinterpret_cast<struct stat*>(buf), 0);
} TAVO_CALL_BOUNDARY(-1)

// __lxstat64: as __lxstat, the record filled in place.
int Lxstat64Body(AlternateFS* ctx, int ver, const char* path, struct stat64* buf) try {
  if (IsNull(path) || IsNull(buf) || !ctx) return real___lxstat64_ver(ver, path, buf);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real___lxstat64_ver(ver, translated, buf);
    if (rc == 0 || errno == EFAULT || ver != 1 || !*path) return rc;
  } else if (ver != 1) {
    return real___lxstat64_ver(ver, translated, buf);
  }
  if (BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  return ctx->StatClassified(path, tp.get(), 0, reinterpret_cast<struct stat*>(buf), 1);
} TAVO_CALL_BOUNDARY(-1)

// Our descriptors never reach the C library, which would describe the
// placeholder; a foreign descriptor the C library cannot stat is offered
// to the context as well.
int FxstatBody(AlternateFS* ctx, int ver, int fd, struct stat* buf) try {
  if (IsNull(buf) || !ctx) return real___fxstat_ver(ver, fd, buf);
  if (BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  if (!ctx->LookupHandle(fd)) {
    if (real___fxstat_ver(ver, fd, buf) == 0) return 0;
  }
  return ContextFstat(*ctx, fd, nullptr, buf, AT_SYMLINK_NOFOLLOW);
} TAVO_CALL_BOUNDARY(-1)

// __fxstat64: no fall-back for foreign descriptors.
int Fxstat64Body(AlternateFS* ctx, int ver, int fd, struct stat64* buf) try {
  if (IsNull(buf) || !ctx || !ctx->LookupHandle(fd))
    return real___fxstat64_ver(ver, fd, buf);
  if (BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  return ctx->Fstat(fd, nullptr, reinterpret_cast<struct stat*>(buf), AT_SYMLINK_NOFOLLOW);
} TAVO_CALL_BOUNDARY(-1)

int FxstatatBody(AlternateFS* ctx, int ver, int dirfd, const char* path, struct stat* buf,
                 int flags) try {
  if (IsNull(buf) || !ctx) return real___fxstatat_ver(ver, dirfd, path, buf, flags);
  if (BadPath(path) || BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool ours = dirfd != kAtFdCwd && ctx->LookupHandle(dirfd) != nullptr;
  if (!ours && !(tp.get().flags & kTpOwned) && !tp.get().RoutedAtOnce()) {
    if (real___fxstatat_ver(ver, dirfd, path, buf, flags) == 0) return 0;
  }
  return ContextFstat(*ctx, dirfd, path, buf, flags);
} TAVO_CALL_BOUNDARY(-1)

int Fxstatat64Body(AlternateFS* ctx, int ver, int dirfd, const char* path, struct stat64* buf,
                   int flags) try {
  if (IsNull(path) || IsNull(buf) || !ctx)
    return real___fxstatat64_ver(ver, dirfd, path, buf, flags);
  if (BadPath(path) || BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  return FstatatBody(*ctx, ver, dirfd, path, reinterpret_cast<struct stat*>(buf), flags);
} TAVO_CALL_BOUNDARY(-1)

// statx: the kernel answers local paths; EINVAL (a mask or flag
// it rejects) is final there.
int StatxRouteBody(AlternateFS* ctx, int dirfd, const char* path, int flags, unsigned int mask,
                   struct statx* buf) try {
  if (!ctx || IsNull(path)) return real_statx(dirfd, path, flags, mask, buf);
  if (BadPath(path) || BadRecord(buf, sizeof *buf)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  const char* translated = tp.get().path ? tp.get().path : path;
  bool routed = tp.get().RoutedAtOnce();
  int rc = -1;
  if (!routed) {
    rc = real_statx(dirfd, translated, flags, mask, buf);
    if (rc == 0 || errno == EINVAL) return rc;
  }
  if (Serving(ctx) && !IsNull(buf))
    return StatxSteps(*ctx, dirfd, path, flags, mask, buf, false);
  return routed ? real_statx(dirfd, translated, flags, mask, buf) : rc;
} TAVO_CALL_BOUNDARY(-1)

}  // namespace tavo
