// Keeps errno as it was on entry to a scope, whatever the scope does;
// `saved` may be set to leave another value. Plain value.
#pragma once

#include <cerrno>

namespace twine {

struct ErrnoKeeper {
  int saved = errno;
  ~ErrnoKeeper() { errno = saved; }
};

}  // namespace twine
