// A 128-bit record hash held as two 64-bit words: the first eight digest
// bytes, most significant first, in `high`, the next eight in `low`.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Hash128 {
  uint64_t high = 0;
  uint64_t low = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
  friend auto operator<=>(const Hash128&, const Hash128&) = default;
};

// Bytes 0-7 big-endian into `high`, 8-15 into `low`; bytes past the end
// of a shorter text read as 0, bytes after the 16th are ignored.
[[nodiscard]] Hash128 HashBytesToUint128(std::string_view bytes);
// The inverse: 16 bytes, `high` then `low`, most significant byte first.
[[nodiscard]] std::string Hash128ToBytes(const Hash128& hash);
