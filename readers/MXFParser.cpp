#include "readers/MXFParser.h"

#include <cstring>

#include "common/CloudLog.h"

namespace {

// SMPTE universal labels, compared in full.
constexpr uint8_t kHeaderPartitionKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01,
                                             0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x04, 0x00};
constexpr uint8_t kIndexSegmentKey[16] = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01,
                                          0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
constexpr uint16_t kEditUnitByteCountTag = 0x3F05;
constexpr uint64_t kPage = 4096;

using ull = unsigned long long;

int64_t FindKey(const uint8_t* data, size_t end, const uint8_t (&key)[16]) {
  if (end < sizeof key) return -1;
  for (size_t p = 0; p + sizeof key <= end; ++p)
    if (memcmp(data + p, key, sizeof key) == 0) return static_cast<int64_t>(p);
  return -1;
}

// The fields of the partition pack at p; false without touching out.
bool ParsePartitionPack(const uint8_t* data, size_t size, size_t p, MXFMetadata& out) {
  if (size < p + MXFParser::kPartitionPackMin) return false;
  uint64_t length = 0;
  size_t taken = 0;
  if (!MXFParser::DecodeBerLength(data, size, p + 16, length, taken)) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Failed to parse BER length");
    return false;
  }
  // The fields sit at fixed places after the length; the 77-byte minimum
  // covers them even after an 8-byte long form.
  const uint8_t* v = data + p + 16 + taken;
  out.kagSize = MXFParser::ReadU32(v + 4);
  out.footerPartition = MXFParser::ReadU64(v + 24);
  out.headerByteCount = MXFParser::ReadU64(v + 32);
  out.indexByteCount = MXFParser::ReadU64(v + 40);
  uint32_t indexSid = MXFParser::ReadU32(v + 48);
  CloudLogPrintf(LOG_TRACE, "[MXFParser] FooterPartition=%llu, HeaderByteCount=%llu, KAGSize=%lu IndexSID=%u",
                 static_cast<ull>(out.footerPartition), static_cast<ull>(out.headerByteCount),
                 static_cast<unsigned long>(out.kagSize), indexSid);
  return true;
}

// The edit-unit size of the segment at q into metadata; false on a
// segment that does not fit the buffer or whose local sets overrun it.
bool ParseIndexSegment(const uint8_t* data, size_t size, size_t q, MXFMetadata& metadata) {
  if (size < q + MXFParser::kIndexSegmentMin) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Not enough data to parse Index Table Segment");
    return false;
  }
  uint64_t length = 0;
  size_t taken = 0;
  if (!MXFParser::DecodeBerLength(data, size, q + 16, length, taken)) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Failed to parse Index Table Segment BER length");
    return false;
  }
  size_t v = q + 16 + taken;
  if (length > size - v) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Index Table Segment extends beyond buffer");
    return false;
  }
  size_t e = v + static_cast<size_t>(length);
  for (size_t pos = v; e - pos >= 4;) {
    uint16_t tag = MXFParser::ReadU16(data + pos);
    uint16_t len = MXFParser::ReadU16(data + pos + 2);
    size_t next = pos + 4 + len;
    if (next > e) {
      CloudLogPrintf(LOG_DEBUG, "[MXFParser] LocalTag 0x%04X value extends beyond segment", tag);
      return false;
    }
    if (tag == kEditUnitByteCountTag && len == 4) {
      metadata.editUnitByteCount = MXFParser::ReadU32(data + pos + 4);
      CloudLogPrintf(LOG_TRACE, "[MXFParser] Edit Unit Byte Count: %u", metadata.editUnitByteCount);
    }
    pos = next;
  }
  CloudLogPrintf(LOG_TRACE, "[MXFParser] Index Table Segment: EditUnitByteCount=%u", metadata.editUnitByteCount);
  if (metadata.editUnitByteCount != 0) {
    // A footer closer to the start than one edit unit is a damaged file:
    // the difference would wrap to a huge offset.
    metadata.lastEditUnitOffset = metadata.footerPartition >= metadata.editUnitByteCount
                                      ? metadata.footerPartition - metadata.editUnitByteCount
                                      : 0;
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] CBR detected - last edit unit offset calculated: %llu",
                   static_cast<ull>(metadata.lastEditUnitOffset));
  } else {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] EditUnitByteCount=0 - VBR file: can't calculate last edit unit offset");
    metadata.lastEditUnitOffset = 0;
  }
  return true;
}

}  // namespace

uint16_t MXFParser::ReadU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t MXFParser::ReadU32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

uint64_t MXFParser::ReadU64(const uint8_t* p) { return (uint64_t{ReadU32(p)} << 32) | ReadU32(p + 4); }

bool MXFParser::DecodeBerLength(const uint8_t* data, size_t size, size_t pos, uint64_t& length, size_t& taken) {
  if (pos >= size) return false;
  uint8_t first = data[pos];
  if ((first & 0x80) == 0) {
    length = first;
    taken = 1;
    return true;
  }
  size_t n = first & 0x7F;
  if (n == 0 || n > 8 || n > size - pos - 1) return false;
  uint64_t value = 0;
  for (size_t i = 1; i <= n; ++i) value = (value << 8) | data[pos + i];
  length = value;
  taken = 1 + n;
  return true;
}

int64_t MXFParser::FindHeaderPartition(const uint8_t* data, size_t size) {
  return FindKey(data, size < kHeaderSearchEnd ? size : kHeaderSearchEnd, kHeaderPartitionKey);
}

int64_t MXFParser::FindIndexSegment(const uint8_t* data, size_t size) { return FindKey(data, size, kIndexSegmentKey); }

MXFMetadata MXFParser::Parse(const uint8_t* data, size_t size) {
  MXFMetadata result;
  if (data == nullptr || size < kMinHeaderBuffer) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] not enough data (size=%zu)", size);
    return result;
  }
  int64_t found = FindHeaderPartition(data, size);
  if (found < 0) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Header Partition Pack not found");
    return result;
  }
  size_t p = static_cast<size_t>(found);
  CloudLogPrintf(LOG_TRACE, "[MXFParser] Found Header Partition Pack at offset %zu", p);
  MXFMetadata parsed;
  if (!ParsePartitionPack(data, size, p, parsed)) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] Failed to parse Header Partition Pack");
    return result;
  }
  parsed.indexOffset = parsed.headerByteCount & ~(kPage - 1);
  parsed.indexReadSize = parsed.headerByteCount % kPage != 0 ? 135168 : 131072;
  parsed.valid = true;
  CloudLogPrintf(LOG_DEBUG,
                 "[MXFParser] Successfully parsed MXF header - footer_offset=%llu, header_byte_count=%llu, "
                 "index_byte_count=%llu (actual), expected_index_bytes_user_read=%llu, index_offset=%llu",
                 static_cast<ull>(parsed.footerPartition), static_cast<ull>(parsed.headerByteCount),
                 static_cast<ull>(parsed.indexByteCount), static_cast<ull>(parsed.indexReadSize),
                 static_cast<ull>(parsed.indexOffset));
  return parsed;
}

bool MXFParser::ParseIndexTable(const uint8_t* data, size_t size, uint64_t base, MXFMetadata& metadata) {
  if (data == nullptr || size == 0) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Invalid data buffer");
    return false;
  }
  if (!metadata.valid) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Metadata not valid - call Parse() first");
    return false;
  }
  if (metadata.editUnitByteCount != 0) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Index table already parsed");
    return true;
  }
  int64_t found = FindIndexSegment(data, size);
  if (found < 0) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Index Table Segment not found in buffer (may need more data)");
    return false;
  }
  size_t q = static_cast<size_t>(found);
  CloudLogPrintf(LOG_TRACE, "[MXFParser] ParseIndexTable: Found Index Table Segment at offset %zu",
                 static_cast<size_t>(base + q));
  if (!ParseIndexSegment(data, size, q, metadata)) {
    CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Failed to parse Index Table Segment");
    return false;
  }
  CloudLogPrintf(LOG_DEBUG, "[MXFParser] ParseIndexTable: Successfully parsed - EditUnitByteCount=%u, LastEditUnitOffset=%llu",
                 metadata.editUnitByteCount, static_cast<ull>(metadata.lastEditUnitOffset));
  return true;
}
