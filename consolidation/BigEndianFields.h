// Big-endian fields of the attribute records (most significant byte
// first). Store/Load work at a pointer; the bounded Append/Read helpers
// work at a cursor in a buffer of `size` bytes, act only when the whole
// field fits, then advance the cursor, and report whether they acted.
// Pure functions on the caller's buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace consolidation {

// The longest text a length-prefixed field may claim when read back.
constexpr size_t kMaxFieldText = 16383;

void StoreBigEndian(uint8_t* at, uint64_t value, int width);
[[nodiscard]] uint64_t LoadBigEndian(const uint8_t* at, int width);

inline void StoreBigEndian32(uint8_t* at, uint32_t value) { StoreBigEndian(at, value, 4); }
inline void StoreBigEndian24(uint8_t* at, uint32_t value) { StoreBigEndian(at, value & 0xFFFFFF, 3); }
inline void StoreBigEndian16(uint8_t* at, uint16_t value) { StoreBigEndian(at, value, 2); }
[[nodiscard]] inline uint32_t LoadBigEndian32(const uint8_t* at) { return static_cast<uint32_t>(LoadBigEndian(at, 4)); }
[[nodiscard]] inline uint32_t LoadBigEndian24(const uint8_t* at) { return static_cast<uint32_t>(LoadBigEndian(at, 3)); }
[[nodiscard]] inline uint16_t LoadBigEndian16(const uint8_t* at) { return static_cast<uint16_t>(LoadBigEndian(at, 2)); }

bool AppendBigEndian(uint8_t* bytes, uint64_t value, int width, size_t& cursor, size_t size);
bool ReadBigEndian(const uint8_t* bytes, int width, uint64_t& out, size_t& cursor, size_t size);

inline bool AppendBigEndian32(uint8_t* bytes, uint32_t value, size_t& cursor, size_t size) {
  return AppendBigEndian(bytes, value, 4, cursor, size);
}
inline bool AppendBigEndian24(uint8_t* bytes, uint32_t value, size_t& cursor, size_t size) {
  return AppendBigEndian(bytes, value & 0xFFFFFF, 3, cursor, size);
}
bool ReadBigEndian32(const uint8_t* bytes, uint32_t& out, size_t& cursor, size_t size);
bool ReadBigEndian24(const uint8_t* bytes, uint32_t& out, size_t& cursor, size_t size);
bool ReadBigEndian48(const uint8_t* bytes, uint64_t& out, size_t& cursor, size_t size);
bool ReadBigEndian64(const uint8_t* bytes, uint64_t& out, size_t& cursor, size_t size);

// A 16-bit length and the text's bytes; nothing when both do not fit.
bool AppendLengthPrefixedString(uint8_t* bytes, std::string_view text, size_t& cursor, size_t size);
// Fails, leaving `out` untouched, when fewer than 2 bytes remain, the length
// is above kMaxFieldText or the bytes run past the end. The cursor moves
// past the length field as soon as it is read, also when it is refused.
bool ReadLengthPrefixedString(const uint8_t* bytes, std::string& out, size_t& cursor, size_t size);

}  // namespace consolidation
