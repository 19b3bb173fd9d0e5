#include "interpose/bodies/attributes/AttributeBodies.h"

#include <errno.h>
#include <string.h>

#include <string>

#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/context/AlternateFS.h"
#include "interpose/context/attributes/LocalPathAttribute.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

constexpr int kFollow = 1;
constexpr int kNoFollow = 0;
constexpr int kHandle = 2;

ssize_t GetBody(AlternateFS* ctx, const char* path, const char* name, void* value, size_t size,
                bool follow) {
  auto real = follow ? real_getxattr : real_lgetxattr;
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name, value, size);
  if (BadPath(path) || BadPath(name) || BadRecord(value, size)) return FailWith(EFAULT);
  ssize_t local = LocalPathAttribute(*ctx, path, name, value, size);
  if (local != kNotHandled) return local;
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  ssize_t rc = real(translated, name, value, size);
  if (rc >= 0 || errno == EFAULT || errno == ENODATA) return rc;
  errno = saved;
  return ctx->GetXattr(path, name, value, size, follow ? kFollow : kNoFollow);
}

// The faking handle behind fd, or null.
std::shared_ptr<HandleClientFile> Faking(AlternateFS* ctx, int fd) {
  return ctx ? ctx->LookupFakingHandle(fd) : nullptr;
}

int RemoveBody(AlternateFS* ctx, const char* path, const char* name, bool follow) {
  auto real = follow ? real_removexattr : real_lremovexattr;
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name);
  if (BadPath(path) || BadPath(name)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  int rc = real(translated, name);
  if (rc == 0 || errno == ENODATA) return rc;
  errno = saved;
  return ctx->RemoveXattr(path, name, follow ? kFollow : kNoFollow);
}

bool IsSetEnvName(const char* name) { return name && strncmp(name, "user.lv.setenv.", 15) == 0; }

// context: the process's context whether or not interception is on.
int SetBody(AlternateFS* context, const char* path, const char* name, const void* value,
            size_t size, int flags, bool follow) {
  auto real = follow ? real_setxattr : real_lsetxattr;
  // The virtual root's option names work also while interception is off,
  // so that a program can switch it on.
  AlternateFS* ctx = follow && IsSetEnvName(name) ? context : Serving(context);
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name, value, size, flags);
  if (BadPath(path) || BadPath(name)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  if (!tp.get().RoutedAtOnce()) {
    int rc = real(translated, name, value, size, flags);
    if (rc == 0 || errno == EEXIST || errno == ENODATA) return rc;
    if (!follow && errno == EFAULT) return rc;
  }
  errno = saved;
  return ctx->SetXattr(path, name, value, size, flags, follow ? kFollow : kNoFollow);
}

}  // namespace

ssize_t ListBody(AlternateFS* ctx, const char* path, char* list, size_t size, bool follow) {
  auto real = follow ? real_listxattr : real_llistxattr;
  if (IsNull(path) || !ctx || (IsNull(list) && size != 0)) return real(path, list, size);
  if (BadPath(path) || BadRecord(list, size)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  ssize_t rc = real(translated, list, size);
  if (rc >= 0 || errno == ENODATA) return rc;
  errno = saved;
  return ctx->ListXattr(path, list, size, follow ? kFollow : kNoFollow);
}

ssize_t GetxattrBody(AlternateFS* ctx, const char* path, const char* name, void* value,
                     size_t size) {
  return GetBody(ctx, path, name, value, size, true);
}

ssize_t LgetxattrBody(AlternateFS* ctx, const char* path, const char* name, void* value,
                      size_t size) {
  return GetBody(ctx, path, name, value, size, false);
}

ssize_t FgetxattrBody(AlternateFS* ctx, int fd, const char* name, void* value, size_t size) {
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fgetxattr(fd, name, value, size);
  return ctx->GetXattr(h->name().c_str(), name, value, size, kHandle);
}

ssize_t ListxattrBody(AlternateFS* ctx, const char* path, char* list, size_t size) {
  return ListBody(ctx, path, list, size, true);
}

ssize_t LlistxattrBody(AlternateFS* ctx, const char* path, char* list, size_t size) {
  return ListBody(ctx, path, list, size, false);
}

ssize_t FlistxattrBody(AlternateFS* ctx, int fd, char* list, size_t size) {
  auto h = (list || size == 0) ? Faking(ctx, fd) : nullptr;
  if (!h) return real_flistxattr(fd, list, size);
  return ctx->ListXattr(h->name().c_str(), list, size, kHandle);
}

int RemovexattrBody(AlternateFS* ctx, const char* path, const char* name) {
  return RemoveBody(ctx, path, name, true);
}

int LremovexattrBody(AlternateFS* ctx, const char* path, const char* name) {
  return RemoveBody(ctx, path, name, false);
}

int FremovexattrBody(AlternateFS* ctx, int fd, const char* name) {
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fremovexattr(fd, name);
  return ctx->RemoveXattr(h->name().c_str(), name, kHandle);
}

int SetxattrBody(AlternateFS* context, const char* path, const char* name, const void* value,
                 size_t size, int flags) {
  return SetBody(context, path, name, value, size, flags, true);
}

int LsetxattrBody(AlternateFS* context, const char* path, const char* name, const void* value,
                  size_t size, int flags) {
  return SetBody(context, path, name, value, size, flags, false);
}

int FsetxattrBody(AlternateFS* ctx, int fd, const char* name, const void* value, size_t size,
                  int flags) {
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fsetxattr(fd, name, value, size, flags);
  return ctx->SetXattr(h->name().c_str(), name, value, size, flags, kHandle);
}

}  // namespace tavo
