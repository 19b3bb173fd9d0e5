// The libacl queries of whether a file carries an extended ACL. For cloud
// paths and our descriptors the answer comes from the attribute list: 1
// when it names an access or default ACL, 0 when not.
#include <errno.h>
#include <string.h>

#include <vector>

#include "interpose/context/AlternateFS.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "interpose/exports/NullArgs.h"
#include "interpose/bodies/AttributeBodies.h"
#include "interpose/exports/Interception.h"
#include "libc/RealFunctions.h"

namespace {

AlternateFS* Context() { return tavo::InterceptionActive() ? GetAlternateFS() : nullptr; }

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

int ScanList(const char* path, bool follow) {
  ssize_t size = ListxattrBody(path, nullptr, 0, follow);
  if (size <= 0) return size < 0 ? -1 : 0;
  std::vector<char> list(size_t(size) + 1, '\0');
  ssize_t got = ListxattrBody(path, list.data(), size_t(size), follow);
  if (got < 0) return -1;
  return NamesAnAcl(list.data(), size_t(got));
}

int FileQuery(const char* path, bool follow) {
  AlternateFS* ctx = Context();
  auto real = follow ? real_acl_extended_file : real_acl_extended_file_nofollow;
  if (IsNull(path) || !ctx) return real(path);
  TranslatedPathHolder tp(ctx->TranslatePath(path, follow ? 1 : 0));
  if (!tp.get().RoutedAtOnce()) {
    int saved = errno;
    int rc = real(path);
    if (rc != -1) return rc;
    errno = saved;
  }
  return ScanList(path, follow);
}

}  // namespace

TAVO_EXPORT int acl_extended_file(const char* path) { return FileQuery(path, true); }
TAVO_EXPORT int acl_extended_file_nofollow(const char* path) { return FileQuery(path, false); }

TAVO_EXPORT int acl_extended_fd(int fd) {
  AlternateFS* ctx = Context();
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
