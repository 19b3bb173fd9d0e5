/*
 * Wraps the official BLAKE3 hasher: construction initialises the state, Update feeds it and
 * Finalize reads output from it. The one-shot functions run that same sequence through HashWhole.
 */
#include "common/Blake3Hash.h"

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&state_); }

void Blake3Hasher::Update(const void* data, size_t len) { blake3_hasher_update(&state_, data, len); }

void Blake3Hasher::Finalize(uint8_t* out, size_t len) const {
  blake3_hasher_finalize(&state_, out, len);
}

namespace {
// The digest type's size sets how many output bytes are taken.
template <typename Digest>
Digest HashWhole(const void* data, size_t len) {
  Blake3Hasher h;
  h.Update(data, len);
  Digest out;
  h.Finalize(out.data(), out.size());
  return out;
}
}  // namespace

Blake3Digest32 Blake3Hash32(const void* data, size_t len) { return HashWhole<Blake3Digest32>(data, len); }
Blake3Digest16 Blake3Hash16(const void* data, size_t len) { return HashWhole<Blake3Digest16>(data, len); }

void Blake3HexDigest(const Blake3Digest16& digest, char (&out)[33]) {
  static const char kDigits[] = "0123456789abcdef";
  // High nibble first, so 0xA3 becomes "a3"; 16 bytes fill out[0] to out[31].
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  out[32] = '\0';
}
