// The libattr calls that programs use on paths: attr_get and attr_list are
// answered by the context for cloud paths and failed local attempts;
// attr_copy_file and attr_copy_fd copy nothing when either side is served
// by a cloud back end (cloud attributes travel with the copied object).
#include <errno.h>

#include <string>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "interpose/exports/NullArgs.h"
#include "interpose/exports/Interception.h"
#include "libc/RealFunctions.h"

namespace {

AlternateFS* Context() { return tavo::InterceptionActive() ? GetAlternateFS() : nullptr; }

constexpr int kAttrDontFollow = 0x0001;  // ATTR_DONTFOLLOW

// Whether the canonical form of path lies on a back end other than the
// local one.
bool OnCloudSide(AlternateFS& ctx, const char* path) {
  if (IsNull(path)) return false;
  ClientFS* fs = nullptr;
  (void)ctx.Realpath(path, &fs);  // only the back end matters here
  return fs && fs != ctx.Selector().GetLocalClientFS();
}

}  // namespace

TAVO_EXPORT int attr_get(const char* path, const char* name, char* value, int* valuelength,
                         int flags) {
  AlternateFS* ctx = Context();
  if (!ctx || IsNull(path) || IsNull(valuelength)) {
    return real_attr_get(path, name, value, valuelength, flags);
  }
  bool follow = !(flags & kAttrDontFollow);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  int saved = errno;
  if (!tp.get().RoutedAtOnce() && real_attr_get(path, name, value, valuelength, flags) != -1) {
    return 0;
  }
  const char* translated = tp.get().path ? tp.get().path : path;
  ssize_t rc = ctx->GetXattr(translated, name, value, size_t(*valuelength), follow ? 1 : 0);
  if (rc < 0) return -1;
  *valuelength = int(rc);
  errno = saved;
  return 0;
}

TAVO_EXPORT int attr_list(const char* path, char* buffer, const int size, int flags,
                          struct attrlist_cursor* cursor) {
  AlternateFS* ctx = Context();
  if (!ctx || IsNull(path)) return real_attr_list(path, buffer, size, flags, cursor);
  bool follow = !(flags & kAttrDontFollow);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  int saved = errno;
  if (!tp.get().RoutedAtOnce() && real_attr_list(path, buffer, size, flags, cursor) != -1) {
    return 0;
  }
  const char* translated = tp.get().path ? tp.get().path : path;
  int rc = ctx->AttrList(translated, buffer, size, follow ? 1 : 0, follow,
                         reinterpret_cast<uint32_t*>(cursor));
  if (rc != -1) errno = saved;
  return rc;
}

TAVO_EXPORT int attr_copy_file(const char* src, const char* dst,
                               int (*check)(const char*, struct error_context*),
                               struct error_context* ectx) {
  AlternateFS* ctx = Context();
  if (!ctx) return real_attr_copy_file(src, dst, check, ectx);
  TranslatedPathHolder ts(ctx->TranslatePath(src, 0));
  TranslatedPathHolder td(ctx->TranslatePath(dst, 0));
  if (OnCloudSide(*ctx, src) || OnCloudSide(*ctx, dst)) return ctx->NoAttrCopyHook(nullptr);
  return real_attr_copy_file(ts.get().path ? ts.get().path : src,
                             td.get().path ? td.get().path : dst, check, ectx);
}

TAVO_EXPORT int attr_copy_fd(const char* srcPath, int srcFd, const char* dstPath, int dstFd,
                             int (*check)(const char*, struct error_context*),
                             struct error_context* ectx) {
  AlternateFS* ctx = Context();
  if (!ctx) return real_attr_copy_fd(srcPath, srcFd, dstPath, dstFd, check, ectx);
  auto cloud = [&](const char* path, int fd) {
    if (ctx->LookupFakingHandle(fd)) return true;
    return !IsNull(path) && (fd == kAtFdCwd || path[0] == '/') && OnCloudSide(*ctx, path);
  };
  if (cloud(srcPath, srcFd) || cloud(dstPath, dstFd)) return ctx->NoAttrCopyHook(nullptr);
  TranslatedPathHolder ts(ctx->TranslateAtPath(srcFd, srcPath, nullptr, nullptr));
  TranslatedPathHolder td(ctx->TranslateAtPath(dstFd, dstPath, nullptr, nullptr));
  return real_attr_copy_fd(ts.get().path ? ts.get().path : srcPath, srcFd,
                           td.get().path ? td.get().path : dstPath, dstFd, check, ectx);
}
