// Call-through stubs that allocate their results (realpath,
// get_current_dir_name) and the ACL queries, whose library may be loaded
// only into a local scope of the program.
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"
#include "libc/Resolver.h"

using namespace tavo::real;

namespace {

constexpr size_t kRealpathBufferSize = 8192;

bool IsPlainMalloc(void* (*alloc)(size_t)) { return alloc == PlainMalloc || alloc == malloc; }

// The release that matches an allocation function, when one is known.
void Release(void* (*alloc)(size_t), void* block) {
  if (alloc == PrivateMalloc)
    PrivateFree(block);
  else if (IsPlainMalloc(alloc))
    PlainFree(block);
}

}  // namespace

char* real_realpath_with_alloc(const char* path, char* resolved, void* (*alloc)(size_t)) {
  using Fn = char* (*)(const char*, char*);
  auto fn = reinterpret_cast<Fn>(Resolve(kSlot_realpath));
  if (!fn) {
    errno = ENOSYS;  // no built-in realpath
    return nullptr;
  }
  if (resolved) return fn(path, resolved);
  char* buffer;
  try {
    buffer = static_cast<char*>(alloc(kRealpathBufferSize));
  } catch (const std::bad_alloc&) {
    buffer = nullptr;
  }
  if (!buffer) {
    errno = ENOMEM;
    return nullptr;
  }
  buffer[kRealpathBufferSize - 1] = '\0';
  using ChkFn = char* (*)(const char*, char*, size_t);
  auto chk = reinterpret_cast<ChkFn>(Resolve(kSlot___realpath_chk));
  char* result = chk ? chk(path, buffer, kRealpathBufferSize) : fn(path, buffer);
  if (!result) {
    int saved = errno;
    Release(alloc, buffer);
    errno = saved;
    return nullptr;
  }
  if (!IsPlainMalloc(alloc) && buffer[kRealpathBufferSize - 1] != '\0') {
    Release(alloc, buffer);
    errno = ENAMETOOLONG;
    return nullptr;
  }
  return result;
}

char* real_realpath(const char* path, char* resolved) {
  return real_realpath_with_alloc(path, resolved, PrivateMalloc);
}

char* real_realpath_private(const char* path) {
  return real_realpath_with_alloc(path, nullptr, PrivateMalloc);
}

char* real_get_current_dir_name_with_alloc(void* (*alloc)(size_t)) {
  using Fn = char* (*)();
  auto fn = reinterpret_cast<Fn>(ResolveRequired(kSlot_get_current_dir_name));
  if (!fn) {
    errno = ENOSYS;
    return nullptr;
  }
  char* name = fn();
  if (!name || IsPlainMalloc(alloc)) return name;
  int saved = errno;
  size_t size = strlen(name) + 1;
  char* copy;
  try {
    copy = static_cast<char*>(alloc(size));
  } catch (const std::bad_alloc&) {
    copy = nullptr;
  }
  if (copy) memcpy(copy, name, size);
  PlainFree(name);
  errno = saved;
  return copy;
}

char* real_get_current_dir_name() { return real_get_current_dir_name_with_alloc(PrivateMalloc); }

namespace {

// libacl may be loaded with RTLD_LOCAL (a plug-in's dependency); making its
// symbols global lets the lookup find them.
bool ReloadLibaclGlobally() {
  void* main = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  link_map* map = nullptr;
  if (!main || dlinfo(main, RTLD_DI_LINKMAP, &map) != 0) return false;
  for (; map; map = map->l_next) {
    if (map->l_name && strstr(map->l_name, "libacl")) {
      return dlopen(map->l_name, RTLD_GLOBAL | RTLD_LAZY) != nullptr;
    }
  }
  return false;
}

template <typename Arg>
int CallAcl(int slot, const char* reportName, Arg arg) {
  using Fn = int (*)(Arg);
  auto fn = reinterpret_cast<Fn>(Resolve(slot));
  if (!fn && ReloadLibaclGlobally()) fn = reinterpret_cast<Fn>(LazyLookup(slot));
  if (!fn) {
    EnsureRealFunction(&gRealFunctionTable.slots[slot], reportName, reportName);
    errno = EOPNOTSUPP;
    return -1;
  }
  return fn(arg);
}

}  // namespace

int real_acl_extended_file(const char* path) {
  return CallAcl(kSlot_acl_extended_file, "globally reloaded acl_extended_file", path);
}
int real_acl_extended_file_nofollow(const char* path) {
  return CallAcl(kSlot_acl_extended_file_nofollow,
                 "globally reloaded acl_extended_file_nofollow", path);
}
int real_acl_extended_fd(int fd) {
  return CallAcl(kSlot_acl_extended_fd, "globally reloaded acl_extended_fd", fd);
}
