// Path and record arguments that are not null yet cannot be used. The
// library reads a path to classify it before any system call sees it, and
// the context fills a record itself, so a bad pointer is caught first and
// answered with EFAULT, as the kernel answers it, never with a fault inside
// the library. Null pointers keep their own answers: the bodies hand them
// to the C library.
#pragma once

#include <stddef.h>

#include "interpose/bodies/NullArgs.h"
#include "libc/PointerProbe.h"

namespace tavo {

// A path is scanned for its terminating NUL up to one byte past PATH_MAX.
inline constexpr size_t kPathProbeLimit = 4097;

[[nodiscard]] inline bool BadPath(const char* path) {
  return !IsNull(path) && !ProbeString(path, kPathProbeLimit);
}

[[nodiscard]] inline bool BadRecord(void* record, size_t size) {
  return !IsNull(record) && !ProbeWritableRange(record, size);
}

}  // namespace tavo
