#include "interpose/bodies/attributes/AttributeLibraryBodies.h"

#include <errno.h>

#include <string>

#include "common/GlobalOptions.h"
#include "interpose/bodies/NullArgs.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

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

int AttrGetBody(AlternateFS* ctx, const char* path, const char* name, char* value, int* valuelength,
                int flags) {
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

int AttrListBody(AlternateFS* ctx, const char* path, char* buffer, const int size, int flags,
                 struct attrlist_cursor* cursor) {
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

int AttrCopyFileBody(AlternateFS* ctx, const char* src, const char* dst,
                     int (*check)(const char*, struct error_context*), struct error_context* ectx) {
  if (!ctx) return real_attr_copy_file(src, dst, check, ectx);
  TranslatedPathHolder ts(ctx->TranslatePath(src, 0));
  TranslatedPathHolder td(ctx->TranslatePath(dst, 0));
  if (OnCloudSide(*ctx, src) || OnCloudSide(*ctx, dst)) return ctx->NoAttrCopyHook(nullptr);
  return real_attr_copy_file(ts.get().path ? ts.get().path : src,
                             td.get().path ? td.get().path : dst, check, ectx);
}

int AttrCopyFdBody(AlternateFS* ctx, const char* srcPath, int srcFd, const char* dstPath, int dstFd,
                   int (*check)(const char*, struct error_context*), struct error_context* ectx) {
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

}  // namespace tavo
