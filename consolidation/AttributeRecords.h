// The attribute record: the compact bytes of the POSIX attributes one
// entry carries (a mask byte, then the announced fields in a fixed order),
// the encoders of single-attribute and ACL payloads into part names, and
// the tavo-* object-metadata pairs. Stored formats; stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "metadata/AttributeCacheEntry.h"

namespace consolidation {

// After the fields the mask announces a record may carry a tail that
// records written before it lacked (their decoders stop at the mask's
// fields): a byte of the bits below, then the fields they announce in
// this order. It is written only when one of them is there, so a record
// of the older kind is written as it always was.
enum : uint8_t {
  kTailAtime = 0x01,       // seconds 8, nanoseconds 4: an access time set apart
  kTailInode = 0x02,       // 8: the inode number kept with the attributes
  kTailMtimeHigh = 0x04,   // 4: bits 32-63 of the modification time's seconds
  kTailCtimeHigh = 0x08,   // 4: the same of the change time's
};

// The longest record: mask, mode 3, uid 4, gid 4, mtime 8, ctime 8, ACL
// hashes 4 + 4, location id 2; the tail 1 + 12 + 8 + 4 + 4.
constexpr size_t kMaxAttributeRecord = 38 + 29;

// Writes the entry's set fields at `position` (advancing it); the mask is
// derived from the values. Returns the mask, or -1 when a field does not fit.
int SerializeRecord(const AttributeCacheEntry& entry, uint8_t* buffer, size_t capacity, size_t& position);
// Reads the fields `mask` announces into the entry; false when the bytes
// run out (fields already read stay).
bool DecodeAttributeRecord(uint8_t mask, const uint8_t* bytes, size_t length, AttributeCacheEntry& entry);

// (folder, part name) pairs of the entry's single-attribute payload; the
// folder is the name-safe text of the entry key plus "/". Empty on failure.
[[nodiscard]] std::vector<std::pair<std::string, std::string>> EncodeSingleAttributeRecord(
    const AttributeCacheEntry& entry, size_t prefixLength, int splitAt, int maxPathSize, bool emptyRecord);
// The part names of an ACL payload (its 4-byte ACL hash, or computed when
// empty); `reserved` is the folder prefix's length. Empty on failure.
[[nodiscard]] std::vector<std::string> EncodeAclPayloadNames(const std::string& payload, int reserved,
                                                             const std::string& aclHash, int splitAt,
                                                             int maxPathSize);

// Object metadata of a POSIX entry: kind 0 S3, 1 GCS, 2 Azure.
constexpr char kRemovedAcl[] = "RMVD";
[[nodiscard]] std::vector<std::pair<std::string, std::string>> PosixMetadataPairs(const AttributeCacheEntry& entry,
                                                                                  unsigned kind);
// Digits of value in base 8 (with one leading "0"), 10 or 16 (lower
// case; another base gives 10), zero-padded to `width` after that "0".
[[nodiscard]] std::string FormatNumber(uint64_t value, int base, int width);
// Seconds, nanoseconds padded to nine digits, "ns".
[[nodiscard]] std::string FormatTimespec(int64_t seconds, int64_t nanoseconds);

}  // namespace consolidation
