// MXFParser: reads the few fields of an MXF media file (SMPTE ST 377-1)
// that tell the read front end where the file's index lies: the closed and
// complete header partition pack in the first bytes, and the edit-unit
// size of an index table segment. Stateless and allocation-free; any
// thread. Nothing throws and nothing is read outside the buffer given:
// every failure is one DEBUG line and an invalid or unchanged result.
#pragma once

#include <cstddef>
#include <cstdint>

struct MXFMetadata {
  bool valid = false;  // the header partition pack was found and parsed
  uint32_t kagSize = 0;
  uint64_t footerPartition = 0;  // byte offset of the footer partition
  uint64_t headerByteCount = 0;
  uint64_t indexByteCount = 0;
  // Bytes to fetch at indexOffset: 131072 when headerByteCount is a
  // multiple of 4096, else 135168 (the index then starts inside a page).
  uint64_t indexReadSize = 0;
  uint64_t indexOffset = 0;  // headerByteCount rounded down to 4096
  // From an index table segment; 0 until one was parsed, and for
  // variable-rate files.
  uint32_t editUnitByteCount = 0;
  // footerPartition - editUnitByteCount for constant-rate files, else 0.
  uint64_t lastEditUnitOffset = 0;
};

struct MXFParser {
  // The header partition pack key is searched at offsets 0 to 65536.
  static constexpr size_t kHeaderSearchEnd = 65552;
  static constexpr size_t kMinHeaderBuffer = 100;
  static constexpr size_t kPartitionPackMin = 77;
  static constexpr size_t kIndexSegmentMin = 37;

  // An all-zero result when the buffer holds no closed, complete header
  // partition pack at the start.
  static MXFMetadata Parse(const uint8_t* data, size_t size);
  static MXFMetadata Parse(const char* data, size_t size) {
    return Parse(reinterpret_cast<const uint8_t*>(data), size);
  }

  // Completes metadata from the first index table segment in the buffer,
  // which lies at base in the file. True when the segment was parsed now
  // or had been before.
  static bool ParseIndexTable(const uint8_t* data, size_t size, uint64_t base, MXFMetadata& metadata);

  // Offset of the first header partition pack key at 0..65536; -1 when none.
  static int64_t FindHeaderPartition(const uint8_t* data, size_t size);
  // Offset of the first index table segment key; -1 when none.
  static int64_t FindIndexSegment(const uint8_t* data, size_t size);
  // The BER length at pos: true with the length and the bytes its coding
  // took; false for a long form of 0 or more than 8 bytes, or one that
  // runs past the buffer.
  static bool DecodeBerLength(const uint8_t* data, size_t size, size_t pos, uint64_t& length, size_t& taken);
  static uint16_t ReadU16(const uint8_t* p);
  static uint32_t ReadU32(const uint8_t* p);
  static uint64_t ReadU64(const uint8_t* p);
};
