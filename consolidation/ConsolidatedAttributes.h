// The column table of a directory's consolidated POSIX attributes: one row
// per entry, identified by a prefix of its 128-bit record hash; owner and
// group ids as positions in ascending id tables; ctimes written sorted as
// differences. Also the operations that make and merge tables and the
// small codecs of their columns. Tables are values owned by one thread
// at a time; the functions keep no state.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "consolidation/ByteStreams.h"
#include "metadata/AttributeCacheEntry.h"

class IParseUri;
namespace CloudList {
class TransportRecord;
}

namespace consolidation {

// decodeState values.
constexpr int32_t kDecoded = 0, kDecodeFailed = 1, kFetchFullHashes = 2;

namespace AttributeCodec {

struct ConsolidatedAttributes {
  // Columns, one element per row. A row lacking an attribute (its mask
  // tells) holds the column's absent value.
  std::vector<HashPrefix> prefixes;
  std::vector<Hash128> hashes;
  std::vector<uint8_t> masks;
  std::vector<uint32_t> defaultAclHashes;
  std::vector<uint32_t> aclHashes;
  std::vector<uint64_t> gids;
  std::vector<uint64_t> uids;
  std::vector<uint16_t> modes;
  std::vector<uint64_t> ctimes;  // ns since the epoch
  std::vector<uint64_t> mtimes;  // ns since the epoch
  std::vector<uint16_t> locationIds;
  // Written after the id tables, where readers of the older tables stop:
  // an access time set apart from mtime (kAbsentTime: it follows mtime)
  // and a kept inode number (0: none).
  std::vector<uint64_t> atimes;  // ns since the epoch
  std::vector<uint64_t> inodes;
  std::vector<int64_t> recordTimes;  // seconds

  // Filled by BuildIdTables when the table is written.
  std::set<uint32_t> uniqueGids;
  std::set<uint32_t> uniqueUids;
  std::vector<uint32_t> gidIndexes;
  std::vector<uint32_t> uidIndexes;

  uint64_t tableTime = 0;  // seconds
  std::string text;
  int hasRecordTimes = 0;
  int32_t decodeState = kDecoded;
  std::string firstObjectName;  // the object holding part 0, when read from objects

  [[nodiscard]] size_t rows() const { return masks.size(); }
  // Appends one row holding nothing (every column at its absent value).
  void AppendEmptyRow();
  // Writes the attributes the record carries into `row`; returns the
  // row's mask after the merge.
  uint8_t MergeRecord(size_t row, const AttributeCacheEntry& record);
  [[nodiscard]] static std::shared_ptr<ConsolidatedAttributes> ExtractRow(const ConsolidatedAttributes& source,
                                                                          size_t row);
  void AppendRows(const ConsolidatedAttributes& other);
  [[nodiscard]] AttributeCacheEntry RowToEntry(size_t row) const;
  // Fills `hashes` from `prefixes` and the directory's listing (entries
  // hashed by the object key `parser` gives for their path).
  bool RestoreHashesFromListing(IParseUri& parser, const std::vector<std::shared_ptr<CloudList::TransportRecord>>& listing,
                                bool onlyOlder);
  // Recomputes `prefixes` from the listing: files get the shortest prefix
  // (at least 12 bits) that tells them from every listed file, directories
  // their full hash. 0 when a prefix changed, 1 when none did (or no
  // rows), 3 when the listing cannot name the rows.
  int TruncateHashes(IParseUri& parser, const std::vector<std::shared_ptr<CloudList::TransportRecord>>& listing);
};

}  // namespace AttributeCodec

using TablePtr = std::shared_ptr<AttributeCodec::ConsolidatedAttributes>;

// Absent values of the columns.
constexpr uint64_t kAbsentTime = ~uint64_t{0};
constexpr uint64_t kAbsentId = 0xFFFFFFFFull;
constexpr uint16_t kAbsentMode = 0xFFFF;
constexpr uint32_t kAbsentAclHash = 0xFFFF;
constexpr uint16_t kAbsentLocation = 0xFFFF;
constexpr uint32_t kAbsentPosition = 0xFFFFFFFF;

// The entry path hash: the first 16 BLAKE3 bytes of an object key.
[[nodiscard]] Hash128 EntryPathHash(const std::string& objectKey);

// Shortest prefixes (at least `minimum` bits, at most each entry's own
// length) that tell every entry from its neighbours; empty when two are equal.
[[nodiscard]] std::vector<HashPrefix> ComputeHashPrefixes(const std::vector<HashPrefix>& entries, uint8_t minimum);
// False (after one WARNING) when two entries of equal length are equal.
bool VerifyHashPrefixes(const std::vector<HashPrefix>& entries);

struct EncodedPrefix {
  uint8_t bits = 0;
  std::vector<uint8_t> bytes;
};
[[nodiscard]] std::vector<EncodedPrefix> HashPrefixBytes(const std::vector<HashPrefix>& entries);

// The id table's size and each position as ByteWidth(size) big-endian bytes.
[[nodiscard]] std::pair<size_t, std::vector<std::string>> EncodeIdIndexes(const std::vector<uint32_t>& positions,
                                                                          const std::set<uint32_t>& ids);
// Ids for positions (all ones stays all ones); empty when one is out of range.
[[nodiscard]] std::vector<uint64_t> ResolveIdPositions(const std::vector<uint64_t>& positions,
                                                       const std::set<uint32_t>& ids);
// (differences of the sorted present values, stable ascending permutation).
[[nodiscard]] std::pair<std::vector<uint64_t>, std::vector<size_t>> SortAndDeltaEncode(std::vector<uint64_t> values);
void BuildIdTables(AttributeCodec::ConsolidatedAttributes& table);
// (per-row offsets, smallest record time); the table has rows.
[[nodiscard]] std::pair<std::vector<uint64_t>, int64_t> RecordTimeBase(const AttributeCodec::ConsolidatedAttributes& table);

size_t WriteBigEndian(uint8_t* buffer, uint64_t value, size_t n);
[[nodiscard]] uint64_t ReadBigEndian(const uint8_t* buffer, size_t n);
[[nodiscard]] size_t ByteWidth(uint64_t value);
[[nodiscard]] int DistinguishingBits64(uint64_t a, uint64_t b);
[[nodiscard]] int DistinguishingBits128(const HashPrefix& a, const HashPrefix& b);
[[nodiscard]] std::vector<size_t> InversePermutation(const std::vector<size_t>& p);
template <typename T>
[[nodiscard]] std::vector<T> ApplyPermutation(const std::vector<T>& values, const std::vector<size_t>& p) {
  std::vector<T> out;
  out.reserve(p.size());
  for (size_t i : p) out.push_back(values[i]);
  return out;
}
// True when b precedes a: the shorter first, then the first differing byte.
[[nodiscard]] bool ByteStringPrecedes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

}  // namespace consolidation
