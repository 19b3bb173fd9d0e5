// AttributeCacheEntry: the decoded POSIX attributes of one name, as a
// hidden metadata folder's objects or a local change give them, and the
// attribute records (entry key -> entry) that listings hand to the record
// map. A value type without locks; its owner serialises access.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// Attributes present in an entry (its `presence` bits).
enum : uint8_t {
  kAttrDefaultAclHash = 0x01,
  kAttrAclHash = 0x02,
  kAttrGid = 0x04,
  kAttrUid = 0x08,
  kAttrMode = 0x10,
  kAttrCtime = 0x20,
  kAttrMtime = 0x40,
  kAttrAll = 127,
  kAttrLocationId = 0x80,  // stored objects may carry one; merges keep it
};

// Write states: 0, 1 and 2 are local changes not yet settled (a listing
// never overwrites them), 130 settled, 129 taken from the cloud.
enum : int32_t {
  kAttrChanged = 0,
  kAttrHandedOut = 1,
  kAttrSeenAgain = 2,
  kAttrFromCloud = 129,
  kAttrSettled = 130,
};

// Whether a time (seconds, nanoseconds) is one: later than (0, 0). Only
// (0, 0) and times before it mean "no time" in the records and in the
// attribute objects, so that 1970-01-01 00:00:00.5 stays a time.
[[nodiscard]] inline bool TimeIsSet(int64_t seconds, int64_t nanoseconds) {
  return seconds > 0 || (seconds == 0 && nanoseconds > 0);
}

// The latest second the attribute records keep: a time's nanoseconds
// since the epoch fit in 64 bits (the year 2554). File systems refuse a
// later one (EOVERFLOW) rather than keep it cut.
constexpr int64_t kLatestStoredSecond = 18446744072;

// The access time travels with the modification time: a record that
// carries a modification time and no access time of its own (0, 0) has
// the access time equal to it, so stored records hold one only when a
// program set it apart.
[[nodiscard]] inline bool AccessTimeApart(int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec, int64_t mtimeNsec) {
  return TimeIsSet(atimeSec, atimeNsec) && (atimeSec != mtimeSec || atimeNsec != mtimeNsec);
}

// The fields, with plain member-wise copies.
struct AttributeCacheFields {
  std::string name;  // the object's path as it was filed
  int64_t changedNs = 0;
  int32_t uid = 0;  // -1 not recorded
  int32_t gid = 0;  // -1 not recorded
  int64_t atimeSec = 0, atimeNsec = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;
  int32_t mode = 0;  // -1 not recorded
  // The inode number kept with the attributes, so that it follows the name
  // through renames; 0: none kept (the path gives the number).
  uint64_t inode = 0;
  std::string path;
  std::string key;  // the 16-byte entry key
  std::string aclHash;
  std::string defaultAclHash;
  uint16_t locationId = 0;
  uint8_t presence = 0;
  int32_t writeState = 0;
  uint8_t cloudMetadataWritten = 0;
  uint8_t tracked = 0;
};

struct AttributeCacheEntry : AttributeCacheFields {
  AttributeCacheEntry() = default;
  AttributeCacheEntry(const AttributeCacheEntry&) = default;
  // Copies every field, except that a set mode brings only its low 12 bits
  // (permissions, set-id, sticky) and keeps this entry's file-type bits: a
  // local change carries permissions, the stored entry knows the type.
  AttributeCacheEntry& operator=(const AttributeCacheEntry& other);
};

// Entry key (16 bytes) -> entry.
using AttributeRecords = std::map<std::string, AttributeCacheEntry>;
