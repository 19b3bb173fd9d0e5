// Both forms work on the inverted register: the public value is the
// register's complement, so extending means un-inverting, running, and
// inverting again.
#include "common/Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPoly = 0x82F63B78u;

// kTables[0] is the byte-at-a-time table; kTables[k][b] is the register
// after b is followed by k zero bytes, which lets 8 bytes go in one step.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
constexpr Tables MakeTables() {
  Tables t{};
  for (uint32_t b = 0; b < 256; ++b) {
    uint32_t c = b;
    for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
    t[0][b] = c;
  }
  for (int k = 1; k < 8; ++k)
    for (uint32_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
  return t;
}
constexpr Tables kTables = MakeTables();

uint32_t RunTable(uint32_t reg, const uint8_t* p, size_t len) {
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);  // little-endian load
    word ^= reg;
    reg = kTables[7][word & 0xff] ^ kTables[6][(word >> 8) & 0xff] ^
          kTables[5][(word >> 16) & 0xff] ^ kTables[4][(word >> 24) & 0xff] ^
          kTables[3][(word >> 32) & 0xff] ^ kTables[2][(word >> 40) & 0xff] ^
          kTables[1][(word >> 48) & 0xff] ^ kTables[0][word >> 56];
    p += 8;
    len -= 8;
  }
  while (len--) reg = (reg >> 8) ^ kTables[0][(reg ^ *p++) & 0xff];
  return reg;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t RunHardware(uint32_t reg, const uint8_t* p, size_t len) {
  uint64_t r = reg;
  while (len >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    r = _mm_crc32_u64(r, word);
    p += 8;
    len -= 8;
  }
  uint32_t r32 = static_cast<uint32_t>(r);
  while (len--) r32 = _mm_crc32_u8(r32, *p++);
  return r32;
}

bool HasHardware() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

}  // namespace

uint32_t Crc32cPortable(uint32_t crc, const void* data, size_t len) {
  return ~RunTable(~crc, static_cast<const uint8_t*>(data), len);
}

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t len) {
#if defined(__x86_64__)
  if (HasHardware()) return ~RunHardware(~crc, static_cast<const uint8_t*>(data), len);
#endif
  return Crc32cPortable(crc, data, len);
}

uint32_t Crc32c(const void* data, size_t len) { return Crc32cExtend(0, data, len); }
