// Extended attributes. The C library answers local paths and descriptors
// that are not ours; cloud and rewritten paths, failures other than "no
// such attribute" and our own descriptors go to the context's attribute
// back ends. errno is saved before the local attempt and put back before
// the back end runs, so the program sees the back end's own error. The
// mount roots answer "user.lv.local_path" themselves.
#include <errno.h>
#include <string.h>

#include <string>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/attributes/LocalPathAttribute.h"
#include "interpose/exports/Export.h"
#include "interpose/exports/NullArgs.h"
#include "interpose/bodies/AttributeBodies.h"
#include "interpose/exports/Interception.h"
#include "libc/RealFunctions.h"

namespace {

AlternateFS* Context() { return tavo::InterceptionActive() ? GetAlternateFS() : nullptr; }

constexpr int kFollow = 1;
constexpr int kNoFollow = 0;
constexpr int kHandle = 2;

ssize_t GetBody(const char* path, const char* name, void* value, size_t size, bool follow) {
  AlternateFS* ctx = Context();
  auto real = follow ? real_getxattr : real_lgetxattr;
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name, value, size);
  ssize_t local = LocalPathAttribute(*ctx, path, name, value, size);
  if (local != -2) return local;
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

int RemoveBody(const char* path, const char* name, bool follow) {
  AlternateFS* ctx = Context();
  auto real = follow ? real_removexattr : real_lremovexattr;
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  int rc = real(translated, name);
  if (rc == 0 || errno == ENODATA) return rc;
  errno = saved;
  return ctx->RemoveXattr(path, name, follow ? kFollow : kNoFollow);
}

bool IsSetEnvName(const char* name) {
  return name && strncmp(name, "user.lv.setenv.", 15) == 0;
}

int SetBody(const char* path, const char* name, const void* value, size_t size, int flags,
            bool follow) {
  auto real = follow ? real_setxattr : real_lsetxattr;
  // The virtual root's option names work also while interception is off,
  // so that a program can switch it on.
  AlternateFS* ctx = follow && IsSetEnvName(name) ? GetAlternateFS() : Context();
  if (IsNull(path) || IsNull(name) || !ctx) return real(path, name, value, size, flags);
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

ssize_t ListxattrBody(const char* path, char* list, size_t size, bool follow) {
  AlternateFS* ctx = Context();
  auto real = follow ? real_listxattr : real_llistxattr;
  if (IsNull(path) || !ctx || (IsNull(list) && size != 0)) return real(path, list, size);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  const char* translated = tp.get().path ? tp.get().path : path;
  int saved = errno;
  ssize_t rc = real(translated, list, size);
  if (rc >= 0 || errno == ENODATA) return rc;
  errno = saved;
  return ctx->ListXattr(path, list, size, follow ? kFollow : kNoFollow);
}

TAVO_EXPORT ssize_t getxattr(const char* path, const char* name, void* value, size_t size) {
  return GetBody(path, name, value, size, true);
}
TAVO_EXPORT ssize_t lgetxattr(const char* path, const char* name, void* value, size_t size) {
  return GetBody(path, name, value, size, false);
}
TAVO_EXPORT ssize_t fgetxattr(int fd, const char* name, void* value, size_t size) {
  AlternateFS* ctx = Context();
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fgetxattr(fd, name, value, size);
  return ctx->GetXattr(h->name().c_str(), name, value, size, kHandle);
}

TAVO_EXPORT ssize_t listxattr(const char* path, char* list, size_t size) {
  return ListxattrBody(path, list, size, true);
}
TAVO_EXPORT ssize_t llistxattr(const char* path, char* list, size_t size) {
  return ListxattrBody(path, list, size, false);
}
TAVO_EXPORT ssize_t flistxattr(int fd, char* list, size_t size) {
  AlternateFS* ctx = Context();
  auto h = (list || size == 0) ? Faking(ctx, fd) : nullptr;
  if (!h) return real_flistxattr(fd, list, size);
  return ctx->ListXattr(h->name().c_str(), list, size, kHandle);
}

TAVO_EXPORT int removexattr(const char* path, const char* name) {
  return RemoveBody(path, name, true);
}
TAVO_EXPORT int lremovexattr(const char* path, const char* name) {
  return RemoveBody(path, name, false);
}
TAVO_EXPORT int fremovexattr(int fd, const char* name) {
  AlternateFS* ctx = Context();
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fremovexattr(fd, name);
  return ctx->RemoveXattr(h->name().c_str(), name, kHandle);
}

TAVO_EXPORT int setxattr(const char* path, const char* name, const void* value, size_t size,
                         int flags) {
  return SetBody(path, name, value, size, flags, true);
}
TAVO_EXPORT int lsetxattr(const char* path, const char* name, const void* value, size_t size,
                          int flags) {
  return SetBody(path, name, value, size, flags, false);
}
TAVO_EXPORT int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  AlternateFS* ctx = Context();
  auto h = name ? Faking(ctx, fd) : nullptr;
  if (!h) return real_fsetxattr(fd, name, value, size, flags);
  return ctx->SetXattr(h->name().c_str(), name, value, size, flags, kHandle);
}
