// CityHash: the two fixed, non-cryptographic hashes the system stores on
// disk and shares between processes, so their output must never change:
//   CityHash64  - the 64-bit hash of CityHash 1.0.3 (inode numbers, sort keys)
//   CityHash128 - the 128-bit hash of CityHash 1.1 (keys of the shared store)
// Pure functions over little-endian loads: thread-safe, no allocation, no C
// library calls. Results are bit-exact with the published versions.
#pragma once

#include <cstddef>
#include <cstdint>

struct CityUint128 {
  uint64_t low;   // the pair's .first
  uint64_t high;  // the pair's .second
  bool operator==(const CityUint128&) const = default;
};

[[nodiscard]] uint64_t CityHash64(const void* data, size_t len);
[[nodiscard]] CityUint128 CityHash128(const void* data, size_t len);
