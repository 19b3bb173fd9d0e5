// What every interposer body starts with: the context that serves the
// call, or none when the call passes straight to the C library (no context
// yet, or interception switched off). Bodies take the context as their
// first argument, so that preload passes its one global context and tests
// pass a private one.
#pragma once

#include <errno.h>

#include <cstddef>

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

// The same for a call that answers a pointer.
inline std::nullptr_t NullWith(int error) {
  errno = error;
  return nullptr;
}

}  // namespace tavo
