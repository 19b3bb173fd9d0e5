// Readers of the "S/" object names that carry link records: the entry-name
// forms (short records, removal markers, record heads, name links), the
// data chunks of long records, their joining and the long record itself.
// Names come from a listing: every reader keeps its bounds and refuses
// what does not fit. Stateless; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "consolidation/NameDigest.h"
#include "metadata/AttributeCacheEntry.h"

namespace consolidation {

// Flags of link records.
constexpr uint8_t kLinkSymbolic = 0x01, kLinkHasKey = 0x02, kLinkHard = 0x04, kLinkRemoved = 0x10,
                  kLinkNamePiece = 0x80;

struct EntryNameRecord {
  std::string path;  // parent prefix + entry name; for a name link the 8 digest bytes
  std::string text;
  uint64_t time = 0;  // 1/256 s; 0 for a record head and a name link
  char kindDigit = 0;
  uint8_t flags = 0;
  uint64_t value = 0;  // a name link's digit
};

struct ChunkNameRecord {
  std::string nameDigest;    // 8 bytes
  std::string recordDigest;  // 4 bytes
  int16_t chunkKey = 0;      // -(chunks) for the first, else the index
  uint64_t time = 0;         // first chunk only
  int kind = 0;              // 17 or 18
  std::string slice;         // the chunk's characters of the encoded record
};

bool ParseEntryName(const std::string& key, EntryNameRecord& out);
bool ParseChunkName(const std::string& key, ChunkNameRecord& out);
// The decoded bytes of a complete chunk set followed by zeros up to the
// buffer's capacity; empty when the set is incomplete or too large.
[[nodiscard]] std::string JoinChunks(const std::map<int16_t, std::string>& pieces);
bool DecodeLongRecord(int kind, const uint8_t* bytes, size_t length, std::string& text, uint8_t& flags,
                      uint64_t& value, AttributeCacheEntry& entry);

// Where the "S/" component of a key starts (after the hidden folder and
// "/S/") and the position of the "/" behind it; false when absent or when
// fewer than two characters follow that "/".
bool FindLinkComponent(const std::string& key, size_t& start, size_t& slash);
// The characters of a chunk name from `start` without the form character
// and without any "/": a writer may put slashes into the header.
[[nodiscard]] std::string ChunkCharacters(const std::string& key, size_t start);

}  // namespace consolidation
