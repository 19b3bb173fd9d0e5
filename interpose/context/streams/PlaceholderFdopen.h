// Streams over placeholder descriptors. The C library's fdopen checks the
// descriptor's access mode, which a path-only placeholder duplicate may not
// satisfy; then the stream is built over a plain "/dev/null" descriptor
// put on the same number for the duration of the call (the detour), after
// which the number refers to the placeholder again. Whether the direct
// fdopen works is learned once for reading streams and once for writing
// streams, and remembered for the life of the process (a forked child
// inherits the answer). Thread-safe: the first attempt of each kind runs
// under a mutex, later calls read the answer without it. Reaches the C
// library through real_ stubs.
#pragma once

#include <stdio.h>

#include <atomic>
#include <mutex>

class PlaceholderFdopener {
 public:
  enum State : int { kUnknown = 0, kDetour = 1, kDirect = 2 };

  constexpr PlaceholderFdopener() = default;

  // A stream over descriptor `fd` (a placeholder duplicate) with `mode`;
  // `writes`: the mode may write. Null with fdopen's errno on failure.
  [[nodiscard]] FILE* Fdopen(int fd, const char* mode, bool writes);
  [[nodiscard]] State StateFor(bool writes) const {
    return static_cast<State>((writes ? writeState_ : readState_).load());
  }

 private:
  [[nodiscard]] static FILE* Detour(int fd, const char* mode);

  std::atomic<int> readState_{kUnknown};
  std::atomic<int> writeState_{kUnknown};
  std::mutex firstAttempt_;
};

// The process-wide opener (static storage, nothing to construct at load).
[[nodiscard]] FILE* FdopenOnPlaceholder(int fd, const char* mode, bool writes);
