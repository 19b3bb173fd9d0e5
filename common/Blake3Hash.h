// BLAKE3 digests: 16 bytes for lock-file names and attribute-record keys,
// 32 bytes for consolidation records. A thin wrapper over the official C
// implementation (which picks SSE2/SSE4.1/AVX2/AVX-512 code at run time).
// Functions are thread-safe; a Blake3Hasher belongs to one thread at a
// time. Nothing allocates or calls the C library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blake3.h"

using Blake3Digest16 = std::array<uint8_t, 16>;
using Blake3Digest32 = std::array<uint8_t, 32>;

[[nodiscard]] Blake3Digest32 Blake3Hash32(const void* data, size_t len);
// The first 16 bytes of the same output (BLAKE3 output is a prefix-stable
// stream, so this is not a separate hash).
[[nodiscard]] Blake3Digest16 Blake3Hash16(const void* data, size_t len);
[[nodiscard]] inline Blake3Digest16 Blake3Hash16(std::string_view s) {
  return Blake3Hash16(s.data(), s.size());
}

// The digest as 32 lower-case hexadecimal digits and a NUL (the names of
// the per-file lock and map files).
void Blake3HexDigest(const Blake3Digest16& digest, char (&out)[33]);

// For data that arrives in pieces; same results as hashing it whole.
class Blake3Hasher {
 public:
  Blake3Hasher();
  void Update(const void* data, size_t len);
  // Writes len bytes of output; may be called again, it does not reset.
  void Finalize(uint8_t* out, size_t len) const;

 private:
  blake3_hasher state_;
};
