#include "interpose/bodies/attributes/AccessBodies.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// The kernel's refusal of a local path stands (a read-only file system,
// an ACL, root and a file without execute bits): the context answers only
// for paths that no local file system serves.
bool ServedLocally(AlternateFS& ctx, const char* path, int statFlags) {
  ClientFS* fs = nullptr;
  const GlobalOptions& o = ctx.Settings();
  std::string resolved =
      ctx.SelectClientFSForOp(path, (statFlags & 1) ? 0 : 1, o.uriMode, o.cloud != 0, &fs);
  return fs == ctx.Selector().GetLocalClientFS() && !ctx.IsCloudRootPath(resolved) &&
         !ctx.IsAboveCloudRoot(resolved);
}

// After the C library refused: the context's answer, with the program's
// errno back when it grants access.
int ContextAccess(AlternateFS& ctx, const char* path, int mode, int statFlags, bool effective,
                  int saved) {
  int localError = errno;
  if (ServedLocally(ctx, path, statFlags)) {
    errno = localError;
    return -1;
  }
  int rc = ctx.Access(path, mode, statFlags, true, effective);
  if (rc != -1) errno = saved;
  return rc;
}

}  // namespace

int AccessBody(AlternateFS* ctx, const char* path, int mode) {
  if (IsNull(path) || !ctx) return real_access(path, mode);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  int saved = errno;
  if (real_access(tp.get().path ? tp.get().path : path, mode) != -1) return 0;
  return ContextAccess(*ctx, path, mode, 0, false, saved);
}

int EaccessBody(AlternateFS* ctx, const char* path, int mode) {
  if (IsNull(path) || !ctx) return real_eaccess(path, mode);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, 1));
  int saved = errno;
  if (!tp.get().RoutedAtOnce() && real_eaccess(tp.get().path ? tp.get().path : path, mode) != -1) {
    return 0;
  }
  return ContextAccess(*ctx, path, mode, 0, true, saved);
}

int FaccessatBody(AlternateFS* ctx, int dirfd, const char* path, int mode, int flags) {
  if (!ctx) return real_faccessat(dirfd, path, mode, flags);
  if (IsNull(path)) {
    errno = EFAULT;
  if (BadPath(path)) return FailWith(EFAULT);
    return -1;
  }
  std::shared_ptr<HandleClientFile> dir;
  TranslatedPathHolder tp(ctx->TranslateAtPath(dirfd, path, &dir, nullptr));
  int saved = errno;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real_faccessat(dirfd, tp.get().path ? tp.get().path : path, mode, flags);
    if (rc >= 0) return rc;
  }
  std::string full = path[0] == '/' ? std::string(path) : ctx->ResolveAtPath(dirfd, path, &dir);
  if (full.empty()) return -1;
  auto* poss = dynamic_cast<PossFakingHandleClientFile*>(dir.get());
  int statFlags = ((flags & AT_SYMLINK_NOFOLLOW) ? 1 : 0) | (poss && poss->isFaking() ? 0x100 : 0);
  return ContextAccess(*ctx, full.c_str(), mode, statFlags, flags & AT_EACCESS, saved);
}

}  // namespace tavo
