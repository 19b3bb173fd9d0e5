#include "clientfs/InodeNumber.h"

#include <algorithm>
#include <string>

#include "common/CityHash.h"

namespace {

constexpr uint64_t kRoutedBits = 0x8000000080000000ULL;

uint64_t PackBigEndian(std::string_view bytes) {
  uint64_t value = 0;
  for (unsigned char c : bytes) value = (value << 8) | c;
  return value;
}

bool IsMarker(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

}  // namespace

uint64_t NameCode(std::string_view name) {
  if (name.size() <= 8) return PackBigEndian(name);
  uint64_t markers = 0;
  int collected = 0;
  size_t first = 0;  // position of the first marker (or of an early NUL); 0: none
  for (size_t pos = 1; pos < name.size() && collected < 7; ++pos) {
    unsigned char c = static_cast<unsigned char>(name[pos]);
    if (c == 0) {
      if (first == 0) first = pos;
      break;
    }
    if (IsMarker(c)) {
      if (first == 0) first = pos;
      markers = (markers << 8) | c;
      ++collected;
    } else if ((c == '-' || c == '_') && pos + 1 < name.size()) {
      if (first == 0) first = pos;
      markers = (markers << 8) | static_cast<unsigned char>(name[pos + 1]);
      ++collected;
      ++pos;
    }
  }
  size_t lead = first == 0 ? 8 : std::min<size_t>(first, 8 - collected);
  uint64_t head = PackBigEndian(name.substr(0, lead));
  return collected == 0 ? head + markers : (head << (8 * collected)) + markers;
}

uint64_t MakeInodeNumber(std::optional<std::string_view> directory, std::string_view name) {
  if (!directory) return CityHash64(name.data(), name.size()) | kRoutedBits;
  if (!name.empty() && name.back() == '/') name.remove_suffix(1);
  std::string joined(*directory);
  joined.append(name);
  uint64_t hash = CityHash64(joined.data(), joined.size());
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  uint64_t top = 0;
  if (!base.empty()) top |= static_cast<uint64_t>(static_cast<unsigned char>(base[0])) << 56;
  if (base.size() >= 2) top |= static_cast<uint64_t>(static_cast<unsigned char>(base[1])) << 48;
  return top | (hash & 0xffffffffffffULL) | kRoutedBits;
}
