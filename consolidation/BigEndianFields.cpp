/*
 * Moves integers and short texts between memory and big-endian bytes. The bounded functions first
 * ask Fits, then use the plain store and load loops, and advance the cursor last, so a sequence of
 * calls walks a buffer field by field.
 */
#include "consolidation/BigEndianFields.h"

namespace consolidation {

// Bits above the width are dropped without notice. 0x0102 at width 3 is stored as 00 01 02.
void StoreBigEndian(uint8_t* at, uint64_t value, int width) {
  for (int i = 0; i < width; ++i) at[i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
}

uint64_t LoadBigEndian(const uint8_t* at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = value << 8 | at[i];
  return value;
}

namespace {

// Written as a subtraction after the cursor check, since cursor + width could wrap around and seem
// to fit.
bool Fits(size_t cursor, size_t size, size_t width) { return cursor <= size && size - cursor >= width; }

}  // namespace

bool AppendBigEndian(uint8_t* bytes, uint64_t value, int width, size_t& cursor, size_t size) {
  if (!Fits(cursor, size, static_cast<size_t>(width))) return false;
  StoreBigEndian(bytes + cursor, value, width);
  cursor += static_cast<size_t>(width);
  return true;
}

bool ReadBigEndian(const uint8_t* bytes, int width, uint64_t& out, size_t& cursor, size_t size) {
  if (!Fits(cursor, size, static_cast<size_t>(width))) return false;
  out = LoadBigEndian(bytes + cursor, width);
  cursor += static_cast<size_t>(width);
  return true;
}

bool ReadBigEndian32(const uint8_t* bytes, uint32_t& out, size_t& cursor, size_t size) {
  // Read into a local first, so out stays untouched on failure.
  uint64_t value = 0;
  if (!ReadBigEndian(bytes, 4, value, cursor, size)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

bool ReadBigEndian24(const uint8_t* bytes, uint32_t& out, size_t& cursor, size_t size) {
  uint64_t value = 0;
  if (!ReadBigEndian(bytes, 3, value, cursor, size)) return false;
  out = static_cast<uint32_t>(value);
  return true;
}

bool ReadBigEndian48(const uint8_t* bytes, uint64_t& out, size_t& cursor, size_t size) {
  return ReadBigEndian(bytes, 6, out, cursor, size);
}

bool ReadBigEndian64(const uint8_t* bytes, uint64_t& out, size_t& cursor, size_t size) {
  return ReadBigEndian(bytes, 8, out, cursor, size);
}

bool AppendLengthPrefixedString(uint8_t* bytes, std::string_view text, size_t& cursor, size_t size) {
  // The limit keeps the 16-bit length exact. ReadLengthPrefixedString accepts less, so a text
  // above kMaxFieldText can be written but is refused when read back.
  if (text.size() > 0xFFFF || !Fits(cursor, size, 2 + text.size())) return false;
  StoreBigEndian16(bytes + cursor, static_cast<uint16_t>(text.size()));
  for (size_t i = 0; i < text.size(); ++i) bytes[cursor + 2 + i] = static_cast<uint8_t>(text[i]);
  cursor += 2 + text.size();
  return true;
}

bool ReadLengthPrefixedString(const uint8_t* bytes, std::string& out, size_t& cursor, size_t size) {
  if (!Fits(cursor, size, 2)) return false;
  const size_t length = LoadBigEndian16(bytes + cursor);
  cursor += 2;
  if (length > kMaxFieldText || !Fits(cursor, size, length)) return false;
  out.assign(reinterpret_cast<const char*>(bytes + cursor), length);
  cursor += length;
  return true;
}

}  // namespace consolidation
