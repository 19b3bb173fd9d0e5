// Mode and owner changes. Cloud paths, our descriptors and failed local
// attempts go to AlternateFS::Chmod and AlternateFS::Chown, which record
// the change in the object's metadata after the permission walk.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "interpose/exports/NullArgs.h"
#include "interpose/exports/Interception.h"
#include "libc/RealFunctions.h"

namespace {

AlternateFS* Context() { return tavo::InterceptionActive() ? GetAlternateFS() : nullptr; }

// chmod and lchmod: the C library only for paths that are not routed.
int PathChmod(int (*real)(const char*, mode_t), const char* path, mode_t mode, bool follow) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || !ctx) return real(path, mode);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  int saved = errno;
  if (!tp.get().RoutedAtOnce()) {
    if (real(tp.get().path ? tp.get().path : path, mode) == 0) return 0;
  }
  int rc = ctx->Chmod(kAtFdCwd, path, mode, follow ? 1 : 0);
  if (rc == 0) errno = saved;
  return rc;
}

// chown, lchown (alwaysLocal: the C library runs first even for routed
// paths) and chown32, lchown32 (only for paths that are not routed).
int PathChown(int (*real)(const char*, uid_t, gid_t), const char* path, uid_t uid, gid_t gid,
              bool follow, bool alwaysLocal) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || !ctx) return real(path, uid, gid);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  bool routed = tp.get().RoutedAtOnce();
  int saved = errno;
  if (alwaysLocal || !routed) {
    if (real(tp.get().path ? tp.get().path : path, uid, gid) == 0 && !routed) return 0;
  }
  int rc = ctx->Chown(kAtFdCwd, path, uid, gid, follow ? 1 : 0);
  if (rc == 0) errno = saved;
  return rc;
}

int DescriptorChown(int (*real)(int, uid_t, gid_t), int fd, uid_t uid, gid_t gid) {
  AlternateFS* ctx = Context();
  if (!ctx) return real(fd, uid, gid);
  int saved = errno;
  if (real(fd, uid, gid) == 0) return 0;
  int rc = ctx->Chown(fd, nullptr, uid, gid, 2);
  if (rc == 0) errno = saved;
  return rc;
}

}  // namespace

TAVO_EXPORT int chmod(const char* path, mode_t mode) {
  return PathChmod(real_chmod, path, mode, true);
}
TAVO_EXPORT int lchmod(const char* path, mode_t mode) {
  return PathChmod(real_lchmod, path, mode, false);
}
TAVO_EXPORT int fchmod(int fd, mode_t mode) {
  AlternateFS* ctx = Context();
  if (!ctx) return real_fchmod(fd, mode);
  if (!ctx->LookupFakingHandle(fd) && real_fchmod(fd, mode) == 0) return 0;
  return ctx->Chmod(fd, nullptr, mode, 2);
}
TAVO_EXPORT int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || !ctx) return real_fchmodat(dirfd, path, mode, flags);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool faking = dirfd != kAtFdCwd && ctx->LookupFakingHandle(dirfd) != nullptr;
  if (!faking && !tp.get().RoutedAtOnce()) {
    int rc = real_fchmodat(dirfd, tp.get().path ? tp.get().path : path, mode, flags);
    if (rc == 0 || errno == EOPNOTSUPP) return rc;
  }
  return ctx->Chmod(dirfd, path, mode, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : 1);
}

TAVO_EXPORT int chown(const char* path, uid_t uid, gid_t gid) {
  return PathChown(real_chown, path, uid, gid, true, true);
}
TAVO_EXPORT int chown32(const char* path, uid_t uid, gid_t gid) {
  return PathChown(real_chown32, path, uid, gid, true, false);
}
TAVO_EXPORT int lchown(const char* path, uid_t uid, gid_t gid) {
  return PathChown(real_lchown, path, uid, gid, false, true);
}
TAVO_EXPORT int lchown32(const char* path, uid_t uid, gid_t gid) {
  return PathChown(real_lchown32, path, uid, gid, false, false);
}
TAVO_EXPORT int fchown(int fd, uid_t uid, gid_t gid) {
  return DescriptorChown(real_fchown, fd, uid, gid);
}
TAVO_EXPORT int fchown32(int fd, uid_t uid, gid_t gid) {
  return DescriptorChown(real_fchown32, fd, uid, gid);
}
TAVO_EXPORT int fchownat(int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  AlternateFS* ctx = Context();
  if (IsNull(path) || !ctx) return real_fchownat(dirfd, path, uid, gid, flags);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool faking = dirfd != kAtFdCwd && ctx->LookupFakingHandle(dirfd) != nullptr;
  if (!faking && !tp.get().RoutedAtOnce()) {
    if (real_fchownat(dirfd, tp.get().path ? tp.get().path : path, uid, gid, flags) == 0) return 0;
  }
  return ctx->Chown(dirfd, path, uid, gid, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : 1);
}
