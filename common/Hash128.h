// Hash128: a 128-bit hash as two 64-bit words, and its reading from the 16
// bytes in which it is stored (big-endian, high word first). Pure
// functions; any thread.
#pragma once

#include <cstdint>
#include <string_view>

struct Hash128 {
  uint64_t high = 0;
  uint64_t low = 0;
  bool operator==(const Hash128&) const = default;
};

// Reads the first 16 bytes; missing bytes read as 0.
[[nodiscard]] Hash128 HashBytesToUint128(std::string_view bytes);
