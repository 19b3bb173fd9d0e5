// MXFParser: finds the header partition of an MXF media file in its first
// bytes, so the reader can fetch the file's index ahead. Until the parser
// is built, Parse never recognises a header. Any thread.
#pragma once

#include <cstdint>

struct MXFHeaderInfo {
  bool parsed = false;
  uint64_t footerOffset = 0;
  uint64_t headerByteCount = 0;
  uint64_t indexByteCount = 0;
  uint64_t indexReadSize = 0;
  uint64_t indexOffset = 0;
  uint64_t reserved1 = 0;
  uint64_t reserved2 = 0;
};

struct MXFParser {
  static MXFHeaderInfo Parse(const char* buffer, uint64_t length) { return MXFHeaderInfo{}; }
};
