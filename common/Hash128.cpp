#include "common/Hash128.h"

namespace {

uint64_t LoadWord(std::string_view bytes, size_t at) {
  uint64_t word = 0;
  for (size_t i = at; i < at + 8; ++i) word = word << 8 | (i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0u);
  return word;
}

void AppendWord(std::string& out, uint64_t word) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(word >> shift));
}

}  // namespace

Hash128 HashBytesToUint128(std::string_view bytes) {
  return {LoadWord(bytes, 0), LoadWord(bytes, 8)};
}

std::string Hash128ToBytes(const Hash128& hash) {
  std::string out;
  out.reserve(16);
  AppendWord(out, hash.high);
  AppendWord(out, hash.low);
  return out;
}
