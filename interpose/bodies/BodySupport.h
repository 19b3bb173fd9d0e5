// What every interposer body starts with: the context that serves the
// call, or none when the call passes straight to the C library (no context
// yet, or interception switched off). Bodies take the context as their
// first argument, so that preload passes its one global context and tests
// pass a private one.
#pragma once

#include <errno.h>

#include <cstddef>
#include <string>

#include "common/GlobalOptions.h"
#include "interpose/context/AlternateFS.h"

namespace tavo {

[[nodiscard]] inline AlternateFS* Serving(AlternateFS* context) {
  return context && context->Settings().passThrough == 0 ? context : nullptr;
}

inline int FailWith(int error) {
  errno = error;
  return -1;
}

// Whether a name that the C library would make in the kernel's folder
// (a special file, a socket) belongs to a cloud folder instead: resolved
// against the virtual working directory it is a cloud name, or the router
// serves it. Such a folder cannot hold the object.
[[nodiscard]] inline bool NamesCloudObject(AlternateFS& context, int dirfd, const char* path) {
  std::string full = context.ResolveAtPath(dirfd, path, nullptr);
  if (!full.empty() && full[0] != '/' && full != path) return true;
  TranslatedPathHolder tp(context.TranslatePathNoFdLink(full.c_str(), 0));
  return tp.get().RoutedAtOnce() ||
         (dirfd != kAtFdCwd && context.LookupFakingHandle(dirfd) != nullptr);
}

// The same for a call that answers a pointer.
inline std::nullptr_t NullWith(int error) {
  errno = error;
  return nullptr;
}

}  // namespace tavo
