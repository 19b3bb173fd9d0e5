/*
 * Merges the attribute records of a listing into one entry per record key. ParseRecords joins the
 * payload parts, then puts single records, partial tables and the newest merged table, in that
 * order, into a history sorted by record hash and time. Fold replays each history from oldest to
 * newest. The reading order matters when two sources have the same time for a hash, since the
 * first one inserted stays. Payloads that fail to join or decode are passed over, so the others
 * still count.
 */
#include "consolidation/AttributeRecordParsing.h"

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidationTable.h"
#include "consolidation/NameSafe.h"

namespace consolidation {

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr uint64_t kMergedPeriod = 3600, kMergedOffset = 300;

// Per record hash, its records by time key; an earlier record keeps its key.
using History = std::map<Hash128, std::map<int64_t, AttributeCacheEntry>>;

// A record's own change time wins when it is set: 5 s and 7 ns give 5000000007. Otherwise the
// caller supplies the time of whatever carried the record.
int64_t TimeKey(const AttributeCacheEntry& entry, int64_t fallbackNs) {
  return entry.ctimeSec > 0 ? entry.ctimeSec * kNsPerSecond + entry.ctimeNsec : fallbackNs;
}

void Trace(PosixMappingTrace* trace, const Hash128& hash, std::vector<std::string> sources, int32_t type,
           const AttributeCacheEntry& entry) {
  if (!trace) return;
  (*trace)[hash].inputs.push_back({std::move(sources), type, entry});
}

void ReadAcls(const ListedPayloads& listed, std::map<std::string, std::string>& aclTable) {
  for (const auto& [hash, group] : listed.acls) {
    // A payload too short for its length field is passed over like a failed one.
    if (group.failed || group.payload.size() < 4) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(group.payload.data());
    // The length is little-endian, so bytes 05 01 00 00 mean 261. A length beyond the payload is
    // harmless to substr, which stops at the end of the string.
    const size_t length = static_cast<size_t>(p[0]) | static_cast<size_t>(p[1]) << 8 |
                          static_cast<size_t>(p[2]) << 16 | static_cast<size_t>(p[3]) << 24;
    aclTable[hash] = group.payload.substr(4, length);
  }
}

void ReadSingles(const ListedPayloads& listed, const std::string& directory, History& history,
                 PosixMappingTrace* trace, ErrorList* errors) {
  for (const auto& [groupKey, group] : listed.singleAttributes) {
    if (group.failed) {
      if (errors && !group.objectNames.empty()) errors->emplace_back(group.objectNames.front(), "Failed to join payload parts");
      continue;
    }
    // Without this test bytes[0] would not exist and size() - 1 would wrap around to a huge
    // length.
    if (group.payload.empty()) continue;
    AttributeCacheEntry entry;
    const auto* bytes = reinterpret_cast<const uint8_t*>(group.payload.data());
    if (!DecodeAttributeRecord(bytes[0], bytes + 1, group.payload.size() - 1, entry)) continue;
    entry.changedNs = static_cast<int64_t>(group.date) * kNsPerSecond;
    const int64_t key = TimeKey(entry, entry.changedNs);
    entry.name = group.objectNames.front();
    if (!SingleAttributeEntryKey(entry.name, entry.key)) {
      CloudLogPrintf(LOG_DEBUG, "Error reading hash of single attr in ParseRecords [%s]", directory.c_str());
      continue;
    }
    const Hash128 hash = HashBytesToUint128(entry.key);
    // The lookup may create an empty inner map, but the insertion into it then succeeds, so no
    // hash is left without a record and Fold has at least one to take the key from.
    auto& records = history[hash];
    if (!records.emplace(key, entry).second) {
      CloudLogPrintf(LOG_WARNING, "Duplicate timestamp %lu found for %s", static_cast<unsigned long>(key),
                     directory.c_str());
      continue;
    }
    Trace(trace, hash, group.objectNames, group.objectNames.size() >= 2 ? kSourceSinglePart : kSourceSingle, entry);
  }
}

void ReadTable(const AttributeCodec::ConsolidatedAttributes& table, bool partial, History& history,
               const std::vector<std::string>& sources, PosixMappingTrace* trace) {
  for (size_t row = 0; row < table.rows(); ++row) {
    // The hash list may be shorter than the table; rows past its end have no identity to be filed
    // under.
    if (row >= table.hashes.size()) break;
    if (table.hashes[row] == Hash128{}) continue;  // a merged row the listing could not name
    AttributeCacheEntry entry = table.RowToEntry(row);
    // Rows of a partial table each have a record time, while all rows of a merged table share the
    // time of the table.
    const int64_t fallback =
        partial ? table.recordTimes[row] * kNsPerSecond : static_cast<int64_t>(table.tableTime) * kNsPerSecond;
    // A repeated time key keeps the record added first.
    if (!history[table.hashes[row]].emplace(TimeKey(entry, fallback), entry).second) continue;
    Trace(trace, table.hashes[row], sources, partial ? kSourcePartial : kSourceConsolidated, entry);
  }
}

AttributeCacheEntry EmptyFold() {
  AttributeCacheEntry m;
  // Zero is a real owner, group and mode, so -1 stands for "not set by any record".
  m.uid = m.gid = m.mode = -1;
  return m;
}

// Later records override only the fields whose presence bit they carry. If the first sets mode
// 0644 and uid 5 and the second only mode 0600, the result has mode 0600, uid 5 and both bits.
AttributeCacheEntry Fold(const std::map<int64_t, AttributeCacheEntry>& records) {
  AttributeCacheEntry m = EmptyFold();
  for (const auto& [time, r] : records) {
    m.key = r.key;
    // A record without presence bits wipes what older ones set and keeps just the key; newer
    // records build up again from nothing. When it is the last one, the entry is still returned,
    // with presence 0.
    if (r.presence == 0) {
      const std::string key = m.key;
      m = EmptyFold();
      m.key = key;
      continue;
    }
    m.presence = static_cast<uint8_t>(m.presence | r.presence);
    m.changedNs = r.changedNs;
    m.name = r.name;
    if (r.presence & kAttrMode) m.mode = r.mode;
    if (r.presence & kAttrUid) m.uid = r.uid;
    if (r.presence & kAttrGid) m.gid = r.gid;
    // The access time goes with the modification time it was set beside.
    if (r.presence & kAttrMtime) {
      m.mtimeSec = r.mtimeSec, m.mtimeNsec = r.mtimeNsec;
      m.atimeSec = r.atimeSec, m.atimeNsec = r.atimeNsec;
    }
    // The inode has no presence bit here, so a zero is taken as absent and an older inode
    // survives.
    if (r.inode != 0) m.inode = r.inode;
    if (r.presence & kAttrCtime) m.ctimeSec = r.ctimeSec, m.ctimeNsec = r.ctimeNsec;
    if (r.presence & kAttrAclHash) m.aclHash = r.aclHash;
    if (r.presence & kAttrDefaultAclHash) m.defaultAclHash = r.defaultAclHash;
    if (r.presence & kAttrLocationId) m.locationId = r.locationId;
  }
  m.writeState = kAttrFromCloud;
  return m;
}

}  // namespace

// Takes the path component that follows the hidden metadata folder, up to the next slash or the
// end of the name, and decodes it to the 16 key bytes. On failure key is left as it was.
bool SingleAttributeEntryKey(const std::string& name, std::string& key) {
  const std::string marker = std::string(kHiddenMetadataFolder) + "/";
  const size_t at = name.find(marker);
  if (at == std::string::npos) return false;
  const size_t start = at + marker.size();
  const size_t end = name.find('/', start);
  std::string text = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
  uint8_t bytes[16];
  const uint64_t n = DecodeNameSafe(text, 0, bytes, sizeof bytes);
  // The all-ones result is larger than 16 and would pass the first comparison, so it needs a test
  // of its own.
  if (n < sizeof bytes || n == ~uint64_t{0}) return false;
  key.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
  return true;
}

std::map<std::string, AttributeCacheEntry> ParseRecords(IParseUri& uriParser, const Listing& listing,
                                                        const Listing& entries,
                                                        std::map<std::string, std::string>& aclTable,
                                                        RecordVector& groupsOut, const std::string& directory,
                                                        PosixMappingTrace* trace, ErrorList* errors) {
  (void)GroupAttributeRecords(listing, groupsOut, 0, "");  // the caller reads groupsOut
  const ListedPayloads listed = ComputePayloadFromRecords(listing, false, errors);
  ReadAcls(listed, aclTable);
  History history;
  ReadSingles(listed, directory, history, trace, errors);
  for (const auto& [storedHash, group] : listed.partials) {
    if (group.failed) {
      if (errors && !group.objectNames.empty()) errors->emplace_back(group.objectNames.front(), "Failed to join payload parts");
      continue;
    }
    const TablePtr table = deconsolidate(group.payload, kPartialForm);
    if (table->decodeState != kDecoded) {
      CloudLogPrintf(LOG_DEBUG, "Error reading partially consolidated payload in ParseRecords [%s]", directory.c_str());
      continue;
    }
    ReadTable(*table, true, history, group.objectNames, trace);
  }
  std::string mergedDirectory;
  const TablePtr merged =
      ReadNewestMergedConsolidation(listing, mergedDirectory, directory, kMergedPeriod, kMergedOffset, errors);
  (void)merged->RestoreHashesFromListing(uriParser, entries, true);
  ReadTable(*merged, false, history, {merged->firstObjectName}, trace);

  std::map<std::string, AttributeCacheEntry> result;
  for (const auto& [hash, records] : history) {
    AttributeCacheEntry folded = Fold(records);
    // The hint affects speed alone: a key that does not belong at the end still lands in its
    // sorted place. Passing folded.key beside the moved entry works because a pair builds its
    // first member before its second.
    result.emplace_hint(result.end(), folded.key, std::move(folded));
  }
  // This pass serves the trace alone: it hashes the path of each listed object outside the hidden
  // folders to give the traced hashes a readable name.
  if (trace && !entries.empty()) {
    const std::string marker = "/" + std::string(kHiddenMetadataFolder) + "/";
    for (const auto& record : entries) {
      if (!record || record->path.find(marker) != std::string::npos) continue;
      const CLOUDURI uri = uriParser.ParseUri(record->path);
      const std::string objectKey = uri.prefix + uri.name;
      // Uses find rather than operator[], so that objects without attribute records do not add
      // empty items to the trace.
      const auto found = trace->find(EntryPathHash(objectKey));
      if (found != trace->end()) found->second.uri = objectKey;
    }
  }
  return result;
}

}  // namespace consolidation
