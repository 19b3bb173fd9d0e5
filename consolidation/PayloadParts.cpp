/*
 * Carries payload bytes inside object names and gets them back. The Split functions put a small
 * binary header (hash, part index, for attributes a time) in front of each slice, and AppendPart
 * encodes it into a name that fits. The Parse functions take the same header off, so a change of
 * layout has to be made on both sides. The listing readers group slices by hash in maps ordered by
 * index and hand the groups to JoinPayloadParts, whose result decides whether a payload is usable.
 */
#include "consolidation/PayloadParts.h"

#include <time.h>

#include <cstring>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/BigEndianFields.h"
#include "consolidation/ConsolidationTable.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

constexpr size_t kStoredHashSize = 3;
constexpr size_t kAttributeHashSize = 4;
constexpr size_t kAttributePartCapacity = 2048;
constexpr uint64_t kCopiedSlackSeconds = 300;

// The hidden folder's name with its slash.
std::string HiddenFolder() { return std::string(kHiddenMetadataFolder) + "/"; }

uint64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

// The format digit, the trailing-byte count and the encoded part bytes.
std::string PartName(int formatDigit, const std::string& bytes, int splitAt) {
  const NameSafeText encoded = EncodeNameSafe(bytes.data(), bytes.size(), splitAt);
  // Each number becomes one character, '0' plus its value, because SplitPartText finds them by
  // position: format 1 with a trailing count of 2 starts the text with 12.
  return std::string(1, static_cast<char>('0' + formatDigit)) + static_cast<char>('0' + encoded.trailingBytes) +
         encoded.text;
}

// Appends one part name of at most `limit` characters made of the header
// and up to `wanted` payload bytes from `at`, and moves `at` past them. The
// capacity estimate can come out a character long, so the slice shrinks
// until the name fits; false when not even one byte fits.
bool AppendPart(const std::string& header, const std::string& payload, size_t& at, size_t wanted, size_t limit,
                const std::string& prefix, int formatDigit, int splitAt, std::vector<std::string>& names) {
  // Starting at 1 when the estimate is 0 still gives a single byte a try. A slice of 650 whose
  // name is one character too long is encoded again as 649.
  for (size_t slice = std::max<size_t>(wanted, 1); slice >= 1; --slice) {
    std::string name = prefix + PartName(formatDigit, header + payload.substr(at, slice), splitAt);
    if (name.size() > limit) continue;
    names.push_back(std::move(name));
    at += std::min(slice, payload.size() - at);
    return true;
  }
  return false;
}

unsigned long Ul(uint64_t v) { return static_cast<unsigned long>(v); }

const char* RemovalSuffix(bool removing) { return removing ? " (will be removed)" : ""; }

// The two digits in front of every part's text, and the encoded rest;
// false (with the DEBUG line) for an empty text.
bool SplitPartText(const std::string& text, int& formatDigit, int& trailing, std::string& encoded) {
  if (text.empty()) {
    CloudLogPrintf(LOG_DEBUG, "Nothing to read in the payload");
    return false;
  }
  formatDigit = text[0] - '0';
  trailing = text.size() > 1 ? text[1] - '0' : 0;
  encoded = text.size() > 2 ? text.substr(2) : std::string();
  return true;
}

void Report(ErrorList* errors, const std::string& name, const char* message) {
  if (errors) errors->emplace_back(name, message);
}

}  // namespace

// Each part is the digest of the whole payload, its index as ITF8 and a slice, encoded behind the
// prefix. An empty payload gives no names and leaves `failed` false.
std::vector<std::string> SplitIntoConsolidationParts(const std::string& payload, const std::string& prefix,
                                                     int formatDigit, int maxPathSize, int splitAt, bool& failed) {
  failed = false;
  const long room = static_cast<long>(maxPathSize) - static_cast<long>(prefix.size()) - 1;
  if (room <= 9) {
    failed = true;
    return {};
  }
  // Taken over the whole payload, not the slice: the shared value lets a reader collect the parts
  // and check the joined result.
  const std::string storedHash = Blake3Digest(payload.data(), payload.size(), kStoredHashSize);
  std::vector<std::string> names;
  for (size_t at = 0, index = 0; at < payload.size(); ++index) {
    // ITF8 needs one byte for indexes up to 127 and at most five for 32 bits, so the header can
    // grow and the capacity is worked out anew for each part.
    uint8_t indexBytes[5];
    const std::string header =
        storedHash + std::string(reinterpret_cast<char*>(indexBytes), Itf8ToBuffer(indexBytes, static_cast<uint32_t>(index)));
    // Estimates 91 bytes for 128 characters, less a small correction. With maxPathSize 1024 and a
    // prefix of 100, room is 923 and the first header 4 bytes: w is 91 * 919 = 83629, and 653 - 2
    // leaves 651 payload bytes.
    const long w = 91 * (room - static_cast<long>(header.size()));
    const size_t capacity = w > 0 ? static_cast<size_t>(w / 128 - w / 32768) : 0;
    if (!AppendPart(header, payload, at, std::min(capacity, payload.size() - at), static_cast<size_t>(maxPathSize),
                    prefix, formatDigit, splitAt, names)) {
      failed = true;
      return {};
    }
  }
  return names;
}

// Each name holds a 4-byte hash, a 2-byte big-endian index, in part 0 a 4-byte time, then the
// slice. A hash passed in is used in place of a computed one.
std::vector<std::string> SplitIntoAttributeParts(const std::string& payload, std::string& hash, int reserved,
                                                 int formatDigit, int maxPathSize, int splitAt, bool hashWithTime,
                                                 uint32_t time, bool& failed) {
  failed = false;
  if (hash.empty()) {
    std::string hashed = payload;
    if (hashWithTime) {
      // The milliseconds go into the digest only, not into the payload, so equal payloads written
      // at different moments normally get different hashes and form separate groups.
      const uint64_t ms = NowMs();
      for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<char>(ms >> (8 * i)));  // little-endian
    }
    hash = Blake3Digest(hashed.data(), hashed.size(), kAttributeHashSize);
  }
  const long available = static_cast<long>(maxPathSize) - reserved + 1;
  if (maxPathSize <= reserved - 1 || available < 15) {
    failed = true;
    return {};
  }
  const long c = 91 * (available - 4);
  const size_t later = static_cast<size_t>(c / 128);
  // Part 0 gives up five bytes because its header also carries the 4-byte time. Below 768, c / 128
  // is 5 or less, where the unsigned subtraction could wrap.
  const size_t first = c < 768 ? 0 : later - 5;
  // The caller puts `reserved` characters of folder in front of each name.
  const size_t limit = static_cast<size_t>(maxPathSize - reserved);
  if (time == 0) time = static_cast<uint32_t>(NowMs() / 1000);
  std::vector<std::string> names;
  for (size_t at = 0, index = 0; at < payload.size(); ++index) {
    // The header has 16 bits for the index, so 65536 parts are the limit; one more would start
    // again at 0 and collide.
    if (index > 0xFFFF) {
      failed = true;
      return {};
    }
    std::string header = hash.substr(0, kAttributeHashSize);
    header.resize(kAttributeHashSize + 2);
    StoreBigEndian16(reinterpret_cast<uint8_t*>(header.data() + kAttributeHashSize), static_cast<uint16_t>(index));
    if (index == 0) {
      uint8_t timeBytes[4];
      StoreBigEndian32(timeBytes, time);
      header.append(reinterpret_cast<char*>(timeBytes), 4);
    }
    size_t g = index == 0 ? first : later;
    g -= g / 256;
    if (!AppendPart(header, payload, at, std::min(g, payload.size() - at), limit, "", formatDigit, splitAt, names)) {
      failed = true;
      return {};
    }
  }
  return names;
}

// A negative partIndex is the sign of failure; formatDigit may already be set by then. Hash and
// data are filled in once both header fields have been read.
ConsolidationPart ParseConsolidationPart(const std::string& text) {
  ConsolidationPart part;
  int trailing = 0;
  std::string encoded;
  if (!SplitPartText(text, part.formatDigit, trailing, encoded)) return part;
  DecodeReader reader(std::move(encoded), trailing);
  const bool rejected = reader.failed();
  char stored[kStoredHashSize];
  if (reader.Read(stored, sizeof stored) < 0) {
    CloudLogPrintf(LOG_DEBUG, "Not enough bytes to read part hash %s", rejected ? "(read failed)" : "");
    return part;
  }
  uint32_t index = 0;
  if (reader.Itf8Read(index) < 0) {
    CloudLogPrintf(LOG_DEBUG, "Reading part id failed");
    return part;
  }
  part.storedHash.assign(stored, sizeof stored);
  // An index of 2^31 or more turns negative here, which the callers treat as an unreadable name.
  part.partIndex = static_cast<int32_t>(index);
  part.data = reader.ReadRest();
  return part;
}

AttributePart ParseAttributePart(const std::string& text) {
  AttributePart part;
  int trailing = 0;
  std::string encoded;
  if (!SplitPartText(text, part.formatDigit, trailing, encoded)) return part;
  uint8_t bytes[kAttributePartCapacity];
  const uint64_t count = DecodeNameSafe(encoded, trailing, bytes, sizeof bytes);
  if (count >= kAttributePartCapacity) {
    CloudLogPrintf(LOG_DEBUG, "Ignoring ill-formed attribute payload to avoid buffer overflow");
    return part;
  }
  if (count <= 6) {
    CloudLogPrintf(LOG_DEBUG, "Not enough in the payload to even read hash");
    return part;
  }
  part.hash.assign(reinterpret_cast<char*>(bytes), kAttributeHashSize);
  part.partIndex = LoadBigEndian16(bytes + 4);
  size_t dataStart = 6;
  // Twelve bytes in part 0 give the time from bytes 6 to 9 and two bytes of data. Eight bytes are
  // too few for a time, so it stays 0 and bytes 6 and 7 are data.
  if (part.partIndex == 0 && count >= 10) {
    part.time = LoadBigEndian32(bytes + 6);
    dataStart = 10;
  }
  part.data.assign(reinterpret_cast<char*>(bytes) + dataStart, count - dataStart);
  return part;
}

// Rebuilds the payload from slices the map keeps in index order. On false the payload may hold a
// partial or unverified text, so callers have to look at the result first.
bool JoinPayloadParts(PayloadGroup& group) {
  group.payload.clear();
  uint32_t expected = 0;
  for (const auto& [index, slice] : group.parts) {
    // Indexes 0, 1, 3 stop at 3, where 2 was expected.
    if (index != expected++) {
      CloudLogPrintf(LOG_DEBUG, "Failed to join a payload because the %lu parts are not consecutive from 0",
                     Ul(group.parts.size()));
      group.failed = true;
      return false;
    }
    group.payload += slice;
  }
  const std::string hash = Blake3Digest(group.payload.data(), group.payload.size(), kStoredHashSize);
  // The attribute and ACL groups built below leave storedHash empty: their hash may have a clock
  // reading mixed in, which the payload can't reproduce. For them the unbroken index run is the
  // sole check.
  if (group.storedHash.empty() || group.storedHash == hash) return true;
  CloudLogPrintf(LOG_DEBUG,
                 "Failed to join a payload (%lu sized in %lu parts) the stored hash doesn't match the one computed",
                 Ul(group.payload.size()), Ul(group.parts.size()));
  group.failed = true;
  return false;
}

// Sorts the names by hidden subfolder, collects slices under their hash, then joins the groups.
// Those that fail to join stay in the result with `failed` set, so the consumer has to test that
// flag.
ListedPayloads ComputePayloadFromRecords(const Listing& hiddenListing, bool removing, ErrorList* errors) {
  ListedPayloads out;
  const std::string h = HiddenFolder();
  for (const auto& record : hiddenListing) {
    if (!record) continue;
    const std::string& n = record->path;
    // The last family test below matches the bare hidden folder, which these paths contain too, so
    // the special subfolders have to be ruled out first.
    if (n.find(h + "S/") != std::string::npos || n.find(h + "D/d") != std::string::npos ||
        n.find(h + "d/") != std::string::npos)
      continue;
    if (n.find(h + "M/") != std::string::npos) {
      out.mergedNames.insert(n);
      continue;
    }
    enum { kAcl, kPartial, kSingle } family;
    size_t p = n.find(h + "A/");
    if (p != std::string::npos) {
      family = kAcl;
    } else if ((p = n.find(h + "P/")) != std::string::npos) {
      family = kPartial;
    } else if ((p = n.find(h)) != std::string::npos) {
      family = kSingle;
    } else {
      continue;
    }
    // Finds the slash that ends the first folder name below the hidden folder; later slashes stay
    // in the part text. A name without one is passed over without a report.
    const size_t s = n.find('/', p + h.size());
    if (s == std::string::npos) continue;
    const std::string partText = n.substr(s + 1);
    if (family == kPartial) {
      ConsolidationPart part = ParseConsolidationPart(partText);
      if (part.partIndex < 0) {
        CloudLogPrintf(LOG_DEBUG,
                       "Failed to understand existing partial consolidation file in ComputePayloadFromRecords. "
                       "Corresponding record is %s %s",
                       n.c_str(), RemovalSuffix(removing));
        Report(errors, n, "Failed to parse partial consolidation file");
        continue;
      }
      PayloadGroup& group = out.partials[part.storedHash];
      // If an index turns up twice, the later slice wins while both object names stay listed, so
      // names can outnumber parts.
      group.parts[static_cast<uint32_t>(part.partIndex)] = std::move(part.data);
      group.objectNames.push_back(n);
      group.storedHash = part.storedHash;
      continue;
    }
    AttributePart part = ParseAttributePart(partText);
    if (part.partIndex < 0) {
      CloudLogPrintf(LOG_DEBUG,
                     "Failed to understand existing single attr file in ComputePayloadFromRecords. Corresponding "
                     "record is %s %s",
                     n.c_str(), RemovalSuffix(removing));
      Report(errors, n, "Failed to parse single file");
      continue;
    }
    if (family == kAcl) {
      PayloadGroup& group = out.acls[part.hash];
      group.parts[static_cast<uint32_t>(part.partIndex)] = std::move(part.data);
      group.objectNames.push_back(n);
      continue;
    }
    const std::string key = n.substr(p + h.size(), s - (p + h.size())) + part.hash;
    // Has to be asked before operator[] below, which creates the missing group.
    const bool isNew = out.singleAttributes.find(key) == out.singleAttributes.end();
    PayloadGroup& group = out.singleAttributes[key];
    if (isNew) group.date = part.time;
    group.parts[static_cast<uint32_t>(part.partIndex)] = std::move(part.data);
    // This step only moves the date back: 1000 with an object modified at 950500 ms becomes 950.
    if (record->mtimeMs / 1000 < group.date) group.date = record->mtimeMs / 1000;
    group.objectNames.push_back(n);
  }

  // One row per payload family. `warning` is a format string that must take the part count and
  // then the suffix, `trace` one that takes an object name.
  struct Family {
    std::map<std::string, PayloadGroup>* groups;
    const char* warning;
    const char* trace;
    const char* error;
  };
  const Family families[] = {
      {&out.singleAttributes, "Failed to join parts of single attribute payload with %lu parts %s",
       "Failed to join parts : deleting %s", "Failed to join parts of single attribute payload"},
      {&out.acls, "Failed to join parts of acl payload  with %lu parts %s", "Failed to join parts :  deleting %s",
       "Failed to join parts of acl payload"},
      {&out.partials, "Failed to join parts consolidation %lu parts %s", "Failed to join parts :  deleting %s",
       "Failed to join consolidation parts"},
  };
  for (const Family& family : families) {
    for (auto& [key, group] : *family.groups) {
      if (JoinPayloadParts(group)) continue;
      char message[160];
      std::snprintf(message, sizeof message, family.warning, Ul(group.parts.size()), RemovalSuffix(removing));
      CloudLogPrintf(LOG_WARNING, "%s", message);
      // Unreadable names are reported in either mode, but join failures reach the error list only
      // when removing, once for each object name of the group.
      if (!removing) continue;
      for (const std::string& name : group.objectNames) {
        CloudLogPrintf(LOG_TRACE, family.trace, name.c_str());
        Report(errors, name, family.error);
      }
    }
  }
  return out;
}

// Joins and decodes each merged payload below the directory and returns the one with the latest
// table time. A bad group is reported and skipped; with no usable group the caller gets a
// default-built table, not null.
TablePtr ReadNewestMergedConsolidation(const Listing& hiddenListing, std::string& directory,
                                       const std::string& directoryForMessages, uint64_t period, uint64_t offset,
                                       ErrorList* errors) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  const std::string prefix = directory + HiddenFolder() + "M/";
  std::map<std::string, PayloadGroup> groups;
  std::map<std::string, std::string> firstNames;
  for (const auto& record : hiddenListing) {
    if (!record) continue;
    const std::string& n = record->path;
    const size_t at = n.find(prefix);
    if (at == std::string::npos || at + prefix.size() >= n.size()) continue;
    ConsolidationPart part = ParseConsolidationPart(n.substr(at + prefix.size()));
    if (part.partIndex < 0) {
      CloudLogPrintf(LOG_DEBUG, "Failed to understand existing partial consolidation file in %s ",
                     directoryForMessages.c_str());
      Report(errors, n, "Failed to parse part of consolidation file");
      continue;
    }
    PayloadGroup& group = groups[part.storedHash];
    group.parts[static_cast<uint32_t>(part.partIndex)] = std::move(part.data);
    group.objectNames.push_back(n);
    group.date = record->mtimeMs / 1000;  // the last listed part decides
    group.storedHash = part.storedHash;
    if (part.partIndex == 0) firstNames[part.storedHash] = n;
  }
  int64_t best = 0;
  TablePtr result;
  for (auto& [storedHash, group] : groups) {
    if (!JoinPayloadParts(group)) {
      CloudLogPrintf(LOG_WARNING, "Failed to validate payload parts in directory %s", directoryForMessages.c_str());
      Report(errors, group.objectNames.front(), "Failed to validate payload parts");
      continue;
    }
    TablePtr table = deconsolidate(group.payload, kMergedForm);
    if (table->decodeState == kDecodeFailed) {
      CloudLogPrintf(LOG_WARNING, "Failed to decode consolidation dated %lu in directory %s", Ul(group.date),
                     directoryForMessages.c_str());
      Report(errors, group.objectNames.front(), "Failed to decode consolidation");
      continue;
    }
    // A group that joined has a part 0, so its name was recorded in the loop above.
    table->firstObjectName = firstNames[storedHash];
    // Starting from 0 leaves out a table whose time is 0; of two with equal times the first in
    // hash order stays.
    if (static_cast<int64_t>(table->tableTime) <= best) continue;
    result = table;
    best = static_cast<int64_t>(table->tableTime);
    // Objects much younger than their table time were copied (a bucket
    // copy, say): their hashes cannot be restored from the listing.
    const uint64_t created = group.date;
    const uint64_t start = created - kCopiedSlackSeconds;
    // The start of the period that holds `start`, less the offset. Created 10000, period 3600,
    // offset 60: start is 9700, its period began at 7200 and the limit is 7140, so a table dated
    // 7000 is flagged. A period of 0 skips the rounding, which would divide by zero.
    const uint64_t limit = start - (period ? start % period : 0) - offset;
    if (static_cast<uint64_t>(best) < limit) {
      CloudLogPrintf(LOG_DEBUG,
                     "Consolidation in  %s was created (%lu) more than %d seconds later than the payload timestamp "
                     "(%lu) : will downstream hashes. (Should only happen on operation such as bucket copy)",
                     directoryForMessages.c_str(), Ul(created), static_cast<int>(kCopiedSlackSeconds), Ul(best));
      result->decodeState = kFetchFullHashes;
    }
  }
  return result ? result : std::make_shared<AttributeCodec::ConsolidatedAttributes>();
}

}  // namespace consolidation
