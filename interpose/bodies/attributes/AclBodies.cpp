#include "interpose/bodies/attributes/AclBodies.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "common/GlobalOptions.h"
#include "interpose/bodies/BodySupport.h"
#include "interpose/bodies/PointerArgs.h"
#include "interpose/bodies/attributes/AttributeBodies.h"
#include "interpose/context/AlternateFS.h"
#include "libc/RealFunctions.h"

namespace tavo {

namespace {

// 1 when the NUL-separated list names an access ACL (or, withDefault, a
// default ACL), else 0.
int NamesAnAcl(const char* list, size_t size, bool withDefault = true) {
  for (size_t at = 0; at < size;) {
    const char* name = list + at;
    if (strcmp(name, "system.posix_acl_access") == 0 ||
        (withDefault && strcmp(name, "system.posix_acl_default") == 0)) {
      return 1;
    }
    at += strlen(name) + 1;
  }
  return 0;
}

int ScanList(AlternateFS* ctx, const char* path, bool follow) {
  ssize_t size = ListBody(ctx, path, nullptr, 0, follow);
  if (size <= 0) return size < 0 ? -1 : 0;
  std::vector<char> list(size_t(size) + 1, '\0');
  ssize_t got = ListBody(ctx, path, list.data(), size_t(size), follow);
  if (got < 0) return -1;
  return NamesAnAcl(list.data(), size_t(got));
}

int FileQuery(AlternateFS* ctx, const char* path, bool follow) {
  auto real = follow ? real_acl_extended_file : real_acl_extended_file_nofollow;
  if (IsNull(path) || !ctx) return real(path);
  if (BadPath(path)) return FailWith(EFAULT);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  if (!tp.get().RoutedAtOnce()) {
    int saved = errno;
    int rc = real(path);
    if (rc != -1) return rc;
    errno = saved;
  }
  return ScanList(ctx, path, follow);
}

}  // namespace

int AclExtendedFileBody(AlternateFS* ctx, const char* path) { return FileQuery(ctx, path, true); }

int AclExtendedFileNofollowBody(AlternateFS* ctx, const char* path) {
  return FileQuery(ctx, path, false);
}

int AclExtendedFdBody(AlternateFS* ctx, int fd) {
  auto h = ctx ? ctx->LookupHandle(fd) : nullptr;
  if (!h) return real_acl_extended_fd(fd);
  std::string name = h->name();
  ssize_t size = ctx->ListXattr(name.c_str(), nullptr, 0, 2);
  if (size <= 0) return size < 0 ? -1 : 0;
  std::vector<char> list(size_t(size) + 1, '\0');
  ssize_t got = ctx->ListXattr(name.c_str(), list.data(), size_t(size), 2);
  if (got < 0) return -1;
  return NamesAnAcl(list.data(), size_t(got), false);
}

}  // namespace tavo
