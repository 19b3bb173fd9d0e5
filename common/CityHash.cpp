// CityHash64 (1.0.3) and CityHash128 (1.1). The two versions share their
// mixing primitives but differ in the short-input hash (1.1 passes the
// length into the multiplier and drops the constant k3), so each keeps its
// own copy of that step below.
#include "common/CityHash.h"

#include <cstring>
#include <utility>

namespace {

constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
constexpr uint64_t k1 = 0xb492b66fbe98f273ULL;
constexpr uint64_t k2 = 0x9ae16a3b2f90404fULL;
constexpr uint64_t k3 = 0xc949d7c7509e6557ULL;  // 1.0.x only
constexpr uint64_t kMul = 0x9ddfea08eb382d69ULL;

using Pair = std::pair<uint64_t, uint64_t>;

// Loads are little-endian by definition of the hash; x86-64 and aarch64
// Linux are little-endian, so memcpy is the whole story.
inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint64_t Rot(uint64_t v, int shift) {
  return shift == 0 ? v : (v >> shift) | (v << (64 - shift));
}
inline uint64_t Mix47(uint64_t v) { return v ^ (v >> 47); }

// The 128-to-64 reduction, with the fixed multiplier or a given one.
inline uint64_t Fold(uint64_t u, uint64_t v, uint64_t mul = kMul) {
  uint64_t a = (u ^ v) * mul;
  a ^= a >> 47;
  uint64_t b = (v ^ a) * mul;
  b ^= b >> 47;
  return b * mul;
}

inline Pair Weak32(uint64_t w, uint64_t x, uint64_t y, uint64_t z, uint64_t a, uint64_t b) {
  a += w;
  b = Rot(b + a + z, 21);
  uint64_t c = a;
  a += x;
  a += y;
  b += Rot(a, 44);
  return {a + z, b + c};
}
inline Pair Weak32(const uint8_t* s, uint64_t a, uint64_t b) {
  return Weak32(Load64(s), Load64(s + 8), Load64(s + 16), Load64(s + 24), a, b);
}

// ---- CityHash 1.0.3, 64-bit ----

uint64_t Short64v103(const uint8_t* s, size_t len) {
  if (len > 8) {
    uint64_t a = Load64(s);
    uint64_t b = Load64(s + len - 8);
    // len is 9..16 here, so the rotation is never by 0 or 64.
    return Fold(a, Rot(b + len, static_cast<int>(len))) ^ b;
  }
  if (len >= 4) {
    uint64_t a = Load32(s);
    return Fold(len + (a << 3), Load32(s + len - 4));
  }
  if (len > 0) {
    uint64_t y = s[0] + (static_cast<uint64_t>(s[len >> 1]) << 8);
    uint64_t z = len + (static_cast<uint64_t>(s[len - 1]) << 2);
    return Mix47(y * k2 ^ z * k3) * k2;
  }
  return k2;
}

uint64_t Mid17to32(const uint8_t* s, size_t len) {
  uint64_t a = Load64(s) * k1;
  uint64_t b = Load64(s + 8);
  uint64_t c = Load64(s + len - 8) * k2;
  uint64_t d = Load64(s + len - 16) * k0;
  return Fold(Rot(a - b, 43) + Rot(c, 30) + d, a + Rot(b ^ k3, 20) - c + len);
}

uint64_t Mid33to64(const uint8_t* s, size_t len) {
  uint64_t z = Load64(s + 24);
  uint64_t a = Load64(s) + (len + Load64(s + len - 16)) * k0;
  uint64_t b = Rot(a + z, 52);
  uint64_t c = Rot(a, 37);
  a += Load64(s + 8);
  c += Rot(a, 7);
  a += Load64(s + 16);
  uint64_t vf = a + z;
  uint64_t vs = b + Rot(a, 31) + c;
  a = Load64(s + 16) + Load64(s + len - 32);
  z = Load64(s + len - 8);
  b = Rot(a + z, 52);
  c = Rot(a, 37);
  a += Load64(s + len - 24);
  c += Rot(a, 7);
  a += Load64(s + len - 16);
  uint64_t wf = a + z;
  uint64_t ws = b + Rot(a, 31) + c;
  uint64_t r = Mix47((vf + ws) * k2 + (wf + vs) * k0);
  return Mix47(r * k0 + vs) * k2;
}

// One 64-byte round of the long-input loop, shared by both hashes.
inline void Round64(const uint8_t* s, uint64_t& x, uint64_t& y, uint64_t& z, Pair& v, Pair& w) {
  x = Rot(x + y + v.first + Load64(s + 8), 37) * k1;
  y = Rot(y + v.second + Load64(s + 48), 42) * k1;
  x ^= w.second;
  y += v.first + Load64(s + 40);
  z = Rot(z + w.first, 33) * k1;
  v = Weak32(s, v.second * k1, x + w.first);
  w = Weak32(s + 32, z + w.second, y + Load64(s + 16));
  std::swap(z, x);
}

// ---- CityHash 1.1, 128-bit ----

uint64_t Short64v11(const uint8_t* s, size_t len) {
  if (len >= 8) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Load64(s) + k2;
    uint64_t b = Load64(s + len - 8);
    uint64_t c = Rot(b, 37) * mul + a;
    uint64_t d = (Rot(a, 25) + b) * mul;
    return Fold(c, d, mul);
  }
  if (len >= 4) {
    uint64_t mul = k2 + len * 2;
    uint64_t a = Load32(s);
    return Fold(len + (a << 3), Load32(s + len - 4), mul);
  }
  if (len > 0) {
    uint64_t y = s[0] + (static_cast<uint64_t>(s[len >> 1]) << 8);
    uint64_t z = len + (static_cast<uint64_t>(s[len - 1]) << 2);
    return Mix47(y * k2 ^ z * k0) * k2;
  }
  return k2;
}

// The Murmur-style hash for inputs below 128 bytes.
CityUint128 Murmur128(const uint8_t* s, size_t len, CityUint128 seed) {
  uint64_t a = seed.low;
  uint64_t b = seed.high;
  uint64_t c;
  uint64_t d;
  if (len <= 16) {
    a = Mix47(a * k1) * k1;
    c = b * k1 + Short64v11(s, len);
    d = Mix47(a + (len >= 8 ? Load64(s) : c));
  } else {
    c = Fold(Load64(s + len - 8) + k1, a);
    d = Fold(b + len, c + Load64(s + len - 16));
    a += d;
    // 16-byte steps while at least one byte lies beyond the first 16.
    for (long left = static_cast<long>(len) - 16; left > 0; left -= 16, s += 16) {
      a ^= Mix47(Load64(s) * k1) * k1;
      a *= k1;
      b ^= a;
      c ^= Mix47(Load64(s + 8) * k1) * k1;
      c *= k1;
      d ^= c;
    }
  }
  a = Fold(a, c);
  b = Fold(d, b);
  return {a ^ b, Fold(b, a)};
}

CityUint128 Hash128Seeded(const uint8_t* s, size_t len, CityUint128 seed) {
  if (len < 128) return Murmur128(s, len, seed);
  uint64_t x = seed.low;
  uint64_t y = seed.high;
  uint64_t z = len * k1;
  Pair v, w;
  v.first = Rot(y ^ k1, 49) * k1 + Load64(s);
  v.second = Rot(v.first, 42) * k1 + Load64(s + 8);
  w.first = Rot(y + z, 35) * k1 + x;
  w.second = Rot(x + Load64(s + 88), 53) * k1;
  do {
    Round64(s, x, y, z, v, w);
    s += 64;
    Round64(s, x, y, z, v, w);
    s += 64;
    len -= 128;
  } while (len >= 128);
  x += Rot(v.first + z, 49) * k0;
  y = y * k0 + Rot(w.second, 37);
  z = z * k0 + Rot(w.first, 27);
  w.first *= 9;
  v.first *= k0;
  // The remaining 0..127 bytes, in 32-byte steps from the end backwards.
  for (size_t done = 0; done < len;) {
    done += 32;
    y = Rot(x + y, 42) * k0 + v.second;
    w.first += Load64(s + len - done + 16);
    x = x * k0 + w.first;
    z += w.second + Load64(s + len - done);
    w.second += v.first;
    v = Weak32(s + len - done, v.first + z, v.second);
    v.first *= k0;
  }
  x = Fold(x, v.first);
  y = Fold(y + z, w.first);
  return {Fold(x + v.second, w.second) + y, Fold(x + w.second, y + v.second)};
}

}  // namespace

uint64_t CityHash64(const void* data, size_t len) {
  const auto* s = static_cast<const uint8_t*>(data);
  if (len <= 16) return Short64v103(s, len);
  if (len <= 32) return Mid17to32(s, len);
  if (len <= 64) return Mid33to64(s, len);

  uint64_t x = Load64(s + len - 40);
  uint64_t y = Load64(s + len - 16) + Load64(s + len - 56);
  uint64_t z = Fold(Load64(s + len - 48) + len, Load64(s + len - 24));
  Pair v = Weak32(s + len - 64, len, z);
  Pair w = Weak32(s + len - 32, y + k1, x);
  x = x * k1 + Load64(s);
  // Whole 64-byte blocks, the last one ending at or before len - 1.
  size_t left = (len - 1) & ~static_cast<size_t>(63);
  do {
    Round64(s, x, y, z, v, w);
    s += 64;
    left -= 64;
  } while (left != 0);
  return Fold(Fold(v.first, w.first) + Mix47(y) * k1 + z, Fold(v.second, w.second) + x);
}

CityUint128 CityHash128(const void* data, size_t len) {
  const auto* s = static_cast<const uint8_t*>(data);
  if (len >= 16) return Hash128Seeded(s + 16, len - 16, {Load64(s), Load64(s + 8) + k0});
  return Hash128Seeded(s, len, {k0, k1});
}
