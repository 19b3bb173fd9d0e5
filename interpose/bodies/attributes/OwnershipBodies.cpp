#include "interpose/bodies/attributes/OwnershipBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// chmod and lchmod: the C library only for paths that are not routed.
int PathChmod(AlternateFS* ctx, int (*real)(const char*, mode_t), const char* path, mode_t mode,
              bool follow) {
  if (IsNull(path) || !ctx) return real(path, mode);
  if (BadPath(path)) return FailWith(EFAULT);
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
int PathChown(AlternateFS* ctx, int (*real)(const char*, uid_t, gid_t), const char* path, uid_t uid,
              gid_t gid, bool follow, bool alwaysLocal) {
  if (IsNull(path) || !ctx) return real(path, uid, gid);
  if (BadPath(path)) return FailWith(EFAULT);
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

int DescriptorChown(AlternateFS* ctx, int (*real)(int, uid_t, gid_t), int fd, uid_t uid,
                    gid_t gid) {
  if (!ctx) return real(fd, uid, gid);
  int saved = errno;
  if (real(fd, uid, gid) == 0) return 0;
  int rc = ctx->Chown(fd, nullptr, uid, gid, 2);
  if (rc == 0) errno = saved;
  return rc;
}

}  // namespace

int ChmodBody(AlternateFS* ctx, const char* path, mode_t mode) {
  return PathChmod(ctx, real_chmod, path, mode, true);
}

int LchmodBody(AlternateFS* ctx, const char* path, mode_t mode) {
  return PathChmod(ctx, real_lchmod, path, mode, false);
}

int FchmodBody(AlternateFS* ctx, int fd, mode_t mode) {
  if (!ctx) return real_fchmod(fd, mode);
  if (!ctx->LookupFakingHandle(fd) && real_fchmod(fd, mode) == 0) return 0;
  return ctx->Chmod(fd, nullptr, mode, 2);
}

int FchmodatBody(AlternateFS* ctx, int dirfd, const char* path, mode_t mode, int flags) {
  if (IsNull(path) || !ctx) return real_fchmodat(dirfd, path, mode, flags);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool faking = dirfd != kAtFdCwd && ctx->LookupFakingHandle(dirfd) != nullptr;
  if (!faking && !tp.get().RoutedAtOnce()) {
    int rc = real_fchmodat(dirfd, tp.get().path ? tp.get().path : path, mode, flags);
    if (rc == 0 || errno == EOPNOTSUPP) return rc;
  }
  return ctx->Chmod(dirfd, path, mode, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : 1);
}

int ChownBody(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid) {
  return PathChown(ctx, real_chown, path, uid, gid, true, true);
}

int Chown32Body(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid) {
  return PathChown(ctx, real_chown32, path, uid, gid, true, false);
}

int LchownBody(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid) {
  return PathChown(ctx, real_lchown, path, uid, gid, false, true);
}

int Lchown32Body(AlternateFS* ctx, const char* path, uid_t uid, gid_t gid) {
  return PathChown(ctx, real_lchown32, path, uid, gid, false, false);
}

int FchownBody(AlternateFS* ctx, int fd, uid_t uid, gid_t gid) {
  return DescriptorChown(ctx, real_fchown, fd, uid, gid);
}

int Fchown32Body(AlternateFS* ctx, int fd, uid_t uid, gid_t gid) {
  return DescriptorChown(ctx, real_fchown32, fd, uid, gid);
}

int FchownatBody(AlternateFS* ctx, int dirfd, const char* path, uid_t uid, gid_t gid, int flags) {
  if (IsNull(path) || !ctx) return real_fchownat(dirfd, path, uid, gid, flags);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, nullptr, nullptr));
  bool faking = dirfd != kAtFdCwd && ctx->LookupFakingHandle(dirfd) != nullptr;
  if (!faking && !tp.get().RoutedAtOnce()) {
    if (real_fchownat(dirfd, tp.get().path ? tp.get().path : path, uid, gid, flags) == 0) return 0;
  }
  return ctx->Chown(dirfd, path, uid, gid, (flags & AT_SYMLINK_NOFOLLOW) ? 0 : 1);
}

}  // namespace tavo
