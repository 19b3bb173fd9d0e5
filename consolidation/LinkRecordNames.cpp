/*
 * Turns listed object keys back into link records. FindLinkComponent finds the fixed part of a key
 * for both parsers: ParseEntryName reads the lower-case forms and ParseChunkName the upper-case
 * ones, which carry slices of long records. JoinChunks takes such slices under their chunk keys,
 * and its bytes have the layout DecodeLongRecord reads. The parsers fill the output as they go, so
 * its fields count only after a true result.
 */
#include "consolidation/LinkRecordNames.h"

#include <cstring>

#include "cloud/client/BucketStore.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/BigEndianFields.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

// Decodes `text` (slashes dropped) into at most `capacity` bytes; the
// count, or 0 for an ill-formed or oversized text.
size_t DecodeInto(std::string text, uint8_t* buffer, size_t capacity) {
  // The count includes a partly filled last byte, as no trailing-byte count is known here; a text
  // too long for the buffer yields `capacity`.
  const uint64_t n = DecodeNameSafe(text, 0, buffer, capacity);
  if (n == ~uint64_t{0}) return 0;
  return static_cast<size_t>(std::min<uint64_t>(n, capacity));
}

}  // namespace

bool FindLinkComponent(const std::string& key, size_t& start, size_t& slash) {
  const std::string marker = std::string(kHiddenMetadataFolder) + "/S/";
  const size_t at = key.find(marker);
  if (at == std::string::npos) return false;
  start = at + marker.size();
  slash = key.find('/', start);
  return slash != std::string::npos && key.size() - slash - 1 >= 2;
}

std::string ChunkCharacters(const std::string& key, size_t start) {
  // Skips the slash at start + 8 and the form character at start + 9, so the component must have 8
  // characters; ParseChunkName checks that first.
  std::string characters = key.substr(start, 8);
  for (size_t i = start + 10; i < key.size(); ++i)
    if (key[i] != '/') characters.push_back(key[i]);
  return characters;
}

bool ParseEntryName(const std::string& key, EntryNameRecord& out) {
  size_t start = 0, slash = 0;
  if (!FindLinkComponent(key, start, slash)) return false;
  const char form = key[slash + 1];
  // 'a' - '0' is 49, the character '1'; 'b' gives '2'.
  out.kindDigit = static_cast<char>(form - '0');
  if (form != 'a' && form != 'b') return false;
  const std::string component = key.substr(start, slash - start);
  out.path = component;
  // A name link: 8 digest characters, '/', the form, 2 more digest characters, a digit, '/', then
  // a piece of text. The digest needs all ten characters, as five pairs carry 65 bits for its 64.
  if (component.size() == 8 && key.size() - start >= 15 && key[start + 13] == '/') {
    uint8_t digest[8];
    std::string text = component + key.substr(start + 10, 2);
    const uint64_t n = DecodeNameSafe(text, 0, digest, sizeof digest);
    if (n < 8 || n == ~uint64_t{0}) return false;
    out.path.assign(reinterpret_cast<char*>(digest), 8);
    out.time = 0;
    const std::string piece = key.substr(start + 14);
    out.text = piece.substr(0, piece.find('\0'));
    out.flags = kLinkNamePiece;
    out.value = static_cast<uint64_t>(key[start + 12] & 0x0F);
    return true;
  }
  const size_t hiddenAt = key.find(std::string(kHiddenMetadataFolder) + "/S/");
  out.path = key.substr(0, hiddenAt) + component;
  const std::string rest = key.substr(slash + 2);
  out.text.clear();
  out.flags = 0;
  out.value = 0;
  out.time = 0;
  // '.' is outside the name-safe alphabet, so neither suffix can be taken for an encoded record.
  if (rest == ".S") return true;
  if (rest.compare(0, 2, ".D") == 0) {
    uint8_t bytes[8];
    if (DecodeInto(rest.substr(2), bytes, sizeof bytes) < 6) return false;
    out.time = LoadBigEndian(bytes, 6);
    out.flags = kLinkRemoved;
    return true;
  }
  uint8_t bytes[4096];
  const size_t n = DecodeInto(rest, bytes, sizeof bytes);
  if (n <= 5 || n >= sizeof bytes) return false;
  out.time = LoadBigEndian(bytes, 6);
  size_t cursor = 6;
  // Kind '2' has a flag byte behind the 6-byte time, and an 8-byte value if kLinkHasKey is set;
  // the text follows.
  if (out.kindDigit == '2') {
    if (n < 7) return false;
    out.flags = bytes[6];
    cursor = 7;
    if ((out.flags & kLinkHasKey) && !ReadBigEndian64(bytes, out.value, cursor, n)) return false;
  } else {
    out.flags = kLinkSymbolic;
  }
  return ReadLengthPrefixedString(bytes, out.text, cursor, n);
}

bool ParseChunkName(const std::string& key, ChunkNameRecord& out) {
  size_t start = 0, slash = 0;
  if (!FindLinkComponent(key, start, slash)) return false;
  const char form = key[slash + 1];
  // 'A' gives 17 and 'B' gives 18.
  out.kind = form - '0';
  if (form != 'A' && form != 'B') return false;
  if (slash != start + 8) return false;
  const std::string characters = ChunkCharacters(key, start);
  // 26 characters hold a first chunk's 20-byte header, 16 a later one's 13.
  size_t window = characters.size() >= 26 ? 26 : 16;
  if (characters.size() < 16) return false;
  uint8_t bytes[22] = {};
  const size_t n = DecodeInto(characters.substr(0, window), bytes, sizeof bytes);
  if (n == 0) return false;
  out.nameDigest.assign(reinterpret_cast<char*>(bytes), 8);
  out.recordDigest.assign(reinterpret_cast<char*>(bytes + 8), 4);
  if (n < 13) return false;
  // Byte 12 tells the chunks apart: nonzero is a later chunk's index, zero marks the first. It
  // decodes alike with either window, because each character pair stands alone.
  if (bytes[12] != 0) {
    out.chunkKey = bytes[12];
    out.time = 0;
    out.slice = characters.substr(16);
    return true;
  }
  if (n < 20 || window < 26) return false;
  // The byte holds the chunk count less one: 2 gives ~2 = -3, the key of the first of three
  // chunks.
  out.chunkKey = static_cast<int16_t>(~static_cast<int16_t>(bytes[13]));
  size_t cursor = 14;
  (void)ReadBigEndian48(bytes, out.time, cursor, n);  // n >= 20: the six bytes are there
  out.slice = characters.substr(26);
  return true;
}

std::string JoinChunks(const std::map<int16_t, std::string>& pieces) {
  if (pieces.empty()) return {};
  const int n = static_cast<int>(pieces.size());
  auto it = pieces.begin();
  // The negative key sorts first and states the size of the set: three pieces must have the keys
  // -3, 1, 2, so a gap or a lost piece is refused.
  if (it->first != -n) return {};
  int expected = 1;
  for (++it; it != pieces.end(); ++it, ++expected)
    if (it->first != expected) return {};
  std::string text;
  for (const auto& [k, piece] : pieces) text += piece;
  size_t capacity = text.size() * 2;
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string buffer(capacity, '\0');
    std::string copy = text;
    const uint64_t count =
        capacity ? DecodeNameSafe(copy, 0, reinterpret_cast<uint8_t*>(buffer.data()), capacity) : 0;
    if (count == ~uint64_t{0}) return std::string(capacity, '\0');  // ill-formed: nothing decoded
    if (count < capacity) return buffer;
    capacity *= 2;
  }
  return {};
}

bool DecodeLongRecord(int kind, const uint8_t* bytes, size_t length, std::string& text, uint8_t& flags,
                      uint64_t& value, AttributeCacheEntry& entry) {
  size_t lengthAt = 1;
  // Kind 18 has flags at byte 1 and, with kLinkHasKey, a value in bytes 2 to 9; otherwise the text
  // starts right behind byte 0.
  if (kind == 18) {
    if (length < 2) return false;
    flags = bytes[1];
    value = 0;
    lengthAt = 2;
    if (flags & kLinkHasKey) {
      if (length < 10) return false;
      value = LoadBigEndian(bytes + 2, 8);
      lengthAt = 10;
    }
  } else {
    flags = kLinkSymbolic;
    value = 0;
  }
  size_t cursor = lengthAt;
  if (!ReadLengthPrefixedString(bytes, text, cursor, length)) return false;
  // An empty text ends the record: the entry gets presence 0 and no attributes are decoded.
  if (text.empty()) {
    entry.presence = 0;
    return true;
  }
  return DecodeAttributeRecord(bytes[0], bytes + cursor, length - cursor, entry);
}

}  // namespace consolidation
