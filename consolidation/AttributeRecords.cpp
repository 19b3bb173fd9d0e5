/*
 * Turns an entry's attributes into the stored record and back, and formats them as object
 * metadata. SerializeRecord writes the fields and hands back the mask, which
 * EncodeSingleAttributeRecord puts into byte 0 before the record is split into part names.
 * DecodeAttributeRecord must read in the very order SerializeRecord writes, since no field carries
 * a label. Nothing is shared between calls; buffer and position belong to the caller.
 */
#include "consolidation/AttributeRecords.h"

#include "consolidation/BigEndianFields.h"
#include "consolidation/NameSafe.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

namespace {

// True only for times after the epoch. A zero or negative time counts as unset, so SerializeRecord
// leaves it out of the mask.
bool Later(int64_t seconds, int64_t nanoseconds) { return seconds > 0 || (seconds == 0 && nanoseconds > 0); }

bool Put(uint8_t* buffer, size_t capacity, size_t& position, uint64_t value, int width) {
  return AppendBigEndian(buffer, value, width, position, capacity);
}

// Takes up exactly four bytes whatever the text's length, as the decoder reads a fixed four: "ab"
// is stored as 61 62 00 00, and a longer text is cut.
bool PutBytes(uint8_t* buffer, size_t capacity, size_t& position, const std::string& four) {
  if (position > capacity || capacity - position < 4) return false;
  for (size_t i = 0; i < 4; ++i) buffer[position + i] = i < four.size() ? static_cast<uint8_t>(four[i]) : 0;
  position += 4;
  return true;
}

}  // namespace

// The mask is not written here, since it is known only once the fields are through. After a field
// that does not fit the later ones are still tried, so on -1 neither the buffer's content nor
// position is of use.
int SerializeRecord(const AttributeCacheEntry& entry, uint8_t* buffer, size_t capacity, size_t& position) {
  int mask = 0;
  bool fits = true;
  if (entry.mode != -1) {
    const uint32_t mode = static_cast<uint32_t>(entry.mode);
    // Keeps the low 12 bits, the permissions with setuid, setgid and sticky, and drops the file
    // type: octal 0100644 is 0x81A4, becomes 0x1A4 and is stored as 00 01 A4.
    fits &= Put(buffer, capacity, position, (mode >> 8 & 0x0F) << 8 | (mode & 0xFF), 3);
    mask |= kAttrMode;
  }
  if (entry.uid != -1) {
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.uid), 4);
    mask |= kAttrUid;
  }
  if (entry.gid != -1) {
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.gid), 4);
    mask |= kAttrGid;
  }
  if (Later(entry.mtimeSec, entry.mtimeNsec)) {
    // Only the low 32 bits of the seconds go here; 0x100000005 leaves 5 in this field and 1 for
    // the tail.
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.mtimeSec), 4);
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.mtimeNsec), 4);
    mask |= kAttrMtime;
  }
  if (Later(entry.ctimeSec, entry.ctimeNsec)) {
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.ctimeSec), 4);
    fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.ctimeNsec), 4);
    mask |= kAttrCtime;
  }
  if (!entry.aclHash.empty()) {
    fits &= PutBytes(buffer, capacity, position, entry.aclHash);
    mask |= kAttrAclHash;
  }
  if (!entry.defaultAclHash.empty()) {
    fits &= PutBytes(buffer, capacity, position, entry.defaultAclHash);
    mask |= kAttrDefaultAclHash;
  }
  if (entry.locationId != 0) {
    fits &= Put(buffer, capacity, position, entry.locationId, 2);
    mask |= kAttrLocationId;
  }
  // Taken only for a time the mask announces, because the decoder joins this half to the low half
  // it read earlier. Without the check a negative time, left out above, would still yield high
  // bits.
  const uint64_t mtimeHigh = (mask & kAttrMtime) ? static_cast<uint64_t>(entry.mtimeSec) >> 32 : 0;
  const uint64_t ctimeHigh = (mask & kAttrCtime) ? static_cast<uint64_t>(entry.ctimeSec) >> 32 : 0;
  uint8_t tail = 0;
  if (AccessTimeApart(entry.atimeSec, entry.atimeNsec, entry.mtimeSec, entry.mtimeNsec)) tail |= kTailAtime;
  if (entry.inode != 0) tail |= kTailInode;
  if (mtimeHigh != 0) tail |= kTailMtimeHigh;
  if (ctimeHigh != 0) tail |= kTailCtimeHigh;
  // An empty tail gets no byte at all; the decoder knows of a tail only by the bytes that remain
  // after the announced fields.
  if (tail != 0) {
    fits &= Put(buffer, capacity, position, tail, 1);
    if (tail & kTailAtime) {
      fits &= Put(buffer, capacity, position, static_cast<uint64_t>(entry.atimeSec), 8);
      fits &= Put(buffer, capacity, position, static_cast<uint32_t>(entry.atimeNsec), 4);
    }
    if (tail & kTailInode) fits &= Put(buffer, capacity, position, entry.inode, 8);
    if (tail & kTailMtimeHigh) fits &= Put(buffer, capacity, position, mtimeHigh, 4);
    if (tail & kTailCtimeHigh) fits &= Put(buffer, capacity, position, ctimeHigh, 4);
  }
  return fits ? mask : -1;
}

// The bytes start after the mask, and length must end with this very record, because whatever
// follows the announced fields is read as a tail. Fields not announced keep the values the entry
// came with.
bool DecodeAttributeRecord(uint8_t mask, const uint8_t* bytes, size_t length, AttributeCacheEntry& entry) {
  entry.presence = mask;
  size_t at = 0;
  uint64_t value = 0;
  const auto read = [&](int width) { return ReadBigEndian(bytes, width, value, at, length); };
  if (mask & kAttrMode) {
    if (!read(3)) return false;
    entry.mode = static_cast<int32_t>(value);
  }
  if (mask & kAttrUid) {
    if (!read(4)) return false;
    entry.uid = static_cast<int32_t>(value);
  }
  if (mask & kAttrGid) {
    if (!read(4)) return false;
    entry.gid = static_cast<int32_t>(value);
  }
  // The table order is part of the stored format: modification time before change time, as in
  // SerializeRecord.
  const struct {
    uint8_t bit;
    int64_t* seconds;
    int64_t* nanoseconds;
  } times[] = {{kAttrMtime, &entry.mtimeSec, &entry.mtimeNsec}, {kAttrCtime, &entry.ctimeSec, &entry.ctimeNsec}};
  for (const auto& t : times) {
    if (!(mask & t.bit)) continue;
    if (!read(4)) return false;
    *t.seconds = static_cast<int64_t>(value);
    if (!read(4)) return false;
    *t.nanoseconds = static_cast<int64_t>(value);
  }
  const struct {
    uint8_t bit;
    std::string* hash;
  } hashes[] = {{kAttrAclHash, &entry.aclHash}, {kAttrDefaultAclHash, &entry.defaultAclHash}};
  for (const auto& h : hashes) {
    if (!(mask & h.bit)) continue;
    if (at > length || length - at < 4) return false;
    h.hash->assign(reinterpret_cast<const char*>(bytes + at), 4);
    at += 4;
  }
  if (mask & kAttrLocationId) {
    if (!read(2)) return false;
    entry.locationId = static_cast<uint16_t>(value);
  }
  // Set before the tail is read, so a record cut inside its tail returns false with this state
  // already in the entry.
  entry.writeState = kAttrFromCloud;
  // A record without a tail ends here.
  if (at >= length) return true;
  if (!read(1)) return false;
  const uint8_t tail = static_cast<uint8_t>(value);
  if (tail & kTailAtime) {
    if (!read(8)) return false;
    entry.atimeSec = static_cast<int64_t>(value);
    if (!read(4)) return false;
    entry.atimeNsec = static_cast<int64_t>(value);
  }
  if (tail & kTailInode) {
    if (!read(8)) return false;
    entry.inode = value;
  }
  if (tail & kTailMtimeHigh) {
    if (!read(4)) return false;
    // The low half was read as an unsigned 32-bit value, so its upper bits are zero and the halves
    // can be OR-ed: 1 here and 5 there give 4294967301.
    entry.mtimeSec = static_cast<int64_t>(value << 32 | static_cast<uint64_t>(entry.mtimeSec));
  }
  if (tail & kTailCtimeHigh) {
    if (!read(4)) return false;
    entry.ctimeSec = static_cast<int64_t>(value << 32 | static_cast<uint64_t>(entry.ctimeSec));
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> EncodeSingleAttributeRecord(const AttributeCacheEntry& entry,
                                                                              size_t prefixLength, int splitAt,
                                                                              int maxPathSize, bool emptyRecord) {
  // A lone zero mask byte announces no field. An entry with nothing set serializes to the same
  // single byte.
  std::string record(1, '\0');
  if (!emptyRecord) {
    uint8_t fields[kMaxAttributeRecord];
    // Byte 0 stays free for the mask, which is known only after the fields are written.
    size_t position = 1;
    const int mask = SerializeRecord(entry, fields, sizeof fields, position);
    if (mask < 0) return {};
    fields[0] = static_cast<uint8_t>(mask);
    record.assign(reinterpret_cast<char*>(fields), position);
  }
  // The folder in front of the parts: the prefix and about 6.9 characters
  // of the key's encoding, as the stored names were cut.
  const int reserved = static_cast<int>(static_cast<float>(prefixLength) + 6.923077f);
  std::string hash;
  bool failed = false;
  const std::vector<std::string> parts =
      SplitIntoAttributeParts(record, hash, reserved, 0, maxPathSize, splitAt, true,
                              static_cast<uint32_t>(static_cast<uint64_t>(entry.changedNs) / 1000000000ull), failed);
  if (failed || parts.empty()) return {};
  const std::string folder = EncodeNameSafe(entry.key.data(), entry.key.size(), splitAt).text + "/";
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : parts) out.emplace_back(folder, part);
  return out;
}

std::vector<std::string> EncodeAclPayloadNames(const std::string& payload, int reserved, const std::string& aclHash,
                                               int splitAt, int maxPathSize) {
  std::string hash = aclHash;  // a computed hash is not handed back
  bool failed = false;
  std::vector<std::string> parts = SplitIntoAttributeParts(payload, hash, reserved, 0, maxPathSize, splitAt, false, 0, failed);
  return failed ? std::vector<std::string>() : parts;
}

std::string FormatNumber(uint64_t value, int base, int width) {
  if (base != 8 && base != 16) base = 10;
  static const char kDigits[] = "0123456789abcdef";
  std::string digits;
  // Runs at least once, so 0 gives one digit and not an empty text.
  do {
    digits.insert(digits.begin(), kDigits[value % static_cast<uint64_t>(base)]);
    value /= static_cast<uint64_t>(base);
  } while (value != 0);
  // The padding does not count the octal prefix: 8 in base 8 with width 3 becomes 10, then 010,
  // then 0010.
  if (width > 0 && digits.size() < static_cast<size_t>(width)) digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
  return base == 8 ? "0" + digits : digits;
}

// Joining the digits gives the total in nanoseconds without a multiplication that could overflow:
// 12 s and 5 ns become 12000000005ns. This needs nanoseconds below 1000000000, as a tenth digit
// would shift the seconds.
std::string FormatTimespec(int64_t seconds, int64_t nanoseconds) {
  return FormatNumber(static_cast<uint64_t>(seconds), 10, 0) + FormatNumber(static_cast<uint64_t>(nanoseconds), 10, 9) +
         "ns";
}

std::vector<std::pair<std::string, std::string>> PosixMetadataPairs(const AttributeCacheEntry& entry, unsigned kind) {
  static const char* const kKeys[2][8] = {
      {"tavo-owner", "tavo-group", "tavo-permissions", "tavo-atime", "tavo-ctime", "tavo-mtime", "tavo-posix-acl",
       "tavo-posix-acl-default"},
      {"TavoOwner", "TavoGroup", "TavoPermissions", "TavoATime", "TavoCTime", "TavoMTime", "TavoPosixAcl",
       "TavoPosixAclDefault"},
  };
  if (kind > 2) return {};
  const char* const* keys = kKeys[kind == 2 ? 1 : 0];
  // The access time pair carries the later of change and modification time; the entry's own access
  // time is not consulted here.
  const bool ctimeLater =
      entry.ctimeSec > entry.mtimeSec || (entry.ctimeSec == entry.mtimeSec && entry.ctimeNsec > entry.mtimeNsec);
  // Owner, group and mode are written even when unset, an owner of -1 showing as 4294967295. The
  // mode is not cut to 12 bits as in the record, so octal 0100644 keeps its file type.
  std::vector<std::pair<std::string, std::string>> pairs = {
      {keys[0], FormatNumber(static_cast<uint32_t>(entry.uid), 10, 0)},
      {keys[1], FormatNumber(static_cast<uint32_t>(entry.gid), 10, 0)},
      {keys[2], FormatNumber(static_cast<uint32_t>(entry.mode), 8, 0)},
      {keys[3], ctimeLater ? FormatTimespec(entry.ctimeSec, entry.ctimeNsec)
                           : FormatTimespec(entry.mtimeSec, entry.mtimeNsec)},
      {keys[4], FormatTimespec(entry.ctimeSec, entry.ctimeNsec)},
      {keys[5], FormatTimespec(entry.mtimeSec, entry.mtimeNsec)},
  };
  // The removal marker is not a hash to publish, so it yields no pair, just like an empty one.
  if (!entry.aclHash.empty() && entry.aclHash != kRemovedAcl) pairs.emplace_back(keys[6], entry.aclHash);
  if (!entry.defaultAclHash.empty() && entry.defaultAclHash != kRemovedAcl)
    pairs.emplace_back(keys[7], entry.defaultAclHash);
  return pairs;
}

}  // namespace consolidation
