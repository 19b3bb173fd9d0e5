// The answer of a manager operation that may leave the call to the local
// file system: the C library result (0 or -1 with errno) in the upper 32
// bits and 1 in bit 0 when the manager handled the call; bit 0 clear
// tells the caller to do the operation itself. Pure.
#pragma once

#include <cstdint>

namespace twine {

inline constexpr int64_t kNotHandled = 0;

[[nodiscard]] inline int64_t Handled(int rc) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(rc)) << 32) | 1);
}
[[nodiscard]] inline bool IsHandled(int64_t result) { return (result & 1) != 0; }
[[nodiscard]] inline int ResultOf(int64_t result) {
  return static_cast<int32_t>(static_cast<uint64_t>(result) >> 32);
}

}  // namespace twine
