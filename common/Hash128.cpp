#include "common/Hash128.h"

namespace {

uint64_t BigEndianWord(std::string_view bytes, size_t offset) {
  uint64_t word = 0;
  for (size_t i = 0; i < 8; ++i) {
    const size_t at = offset + i;
    const uint64_t byte = at < bytes.size() ? static_cast<unsigned char>(bytes[at]) : 0;
    word = (word << 8) | byte;
  }
  return word;
}

}  // namespace

Hash128 HashBytesToUint128(std::string_view bytes) { return {BigEndianWord(bytes, 0), BigEndianWord(bytes, 8)}; }
