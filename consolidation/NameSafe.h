// The name-safe text codec: arbitrary bytes as characters that may stand in
// an object name (printable ASCII without . / : and backslash, 13 bits per
// two characters), optionally cut by "/" every `split_at` characters.
// These names are a stored format read by every installation: every
// character is fixed. Pure functions on the caller's data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace consolidation {

struct NameSafeText {
  std::string text;
  // Passed back to DecodeNameSafe, makes the decoded length exact.
  int trailingBytes = 0;
};

// `splitAt` is 0 (no slashes) or at least 2.
[[nodiscard]] NameSafeText EncodeNameSafe(const void* bytes, size_t n, int splitAt);

// Decodes `text` (its slashes are removed in place) into buffer. Returns
// the byte count; 0 for an odd number of characters; a value at or above
// `capacity` when the bytes do not fit; all ones (and a WARNING) for a
// trailing-byte count the text cannot carry.
uint64_t DecodeNameSafe(std::string& text, int32_t trailingBytes, uint8_t* buffer, size_t capacity);

// The encoded length of n bytes plus its slash budget for `splitAt`.
[[nodiscard]] size_t EncodedLength(size_t n, int splitAt);
// The byte count held by a text of `characters` characters with one slash
// per `splitAt` + 1 of them.
[[nodiscard]] size_t DecodedLength(size_t characters, int splitAt);
// Now in 1/256 s: seconds * 256 + nanoseconds / 3906250.
[[nodiscard]] uint64_t CurrentTime256();

}  // namespace consolidation
