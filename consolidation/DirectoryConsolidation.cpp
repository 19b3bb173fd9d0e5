/*
 * Works out how a directory's attribute table changes and which hidden objects that makes
 * obsolete; the only request it causes is the fetch of full hashes through the function handed in.
 * ConsolidateDirectoryRecords reads the newest merged table, prunes rows of vanished or changed
 * entries, merges the partial and single records older than the cut-off, shortens the hash
 * prefixes and writes the result. Two sets go back to the caller: names that can be deleted at
 * once, and names that may go only once the new table exists. Entries, rows and records are
 * matched by the hash of the entry's path.
 */
#include "consolidation/DirectoryConsolidation.h"

#include <algorithm>
#include <map>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/AttributeRecordParsing.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidationTable.h"

namespace consolidation {

namespace {

constexpr uint64_t kNsPerSecond = 1000000000;

std::string HiddenFolderOf(const std::string& directory) {
  return directory + std::string(kHiddenMetadataFolder) + "/";
}

bool InAnyHiddenFolder(const CloudList::TransportRecord& record) {
  return record.path.find("/" + std::string(kHiddenMetadataFolder) + "/") != std::string::npos;
}

std::string EntryKeyOf(IParseUri& parser, const CloudList::TransportRecord& record) {
  const CLOUDURI uri = parser.ParseUri(record.path);
  return Hash128ToBytes(EntryPathHash(uri.prefix + uri.name));
}

// Big-endian bytes, the form in which the ACL groups are keyed: 0x41424344 gives "ABCD".
std::string AclText(uint32_t hash) {
  const char bytes[4] = {static_cast<char>(hash >> 24), static_cast<char>(hash >> 16), static_cast<char>(hash >> 8),
                         static_cast<char>(hash)};
  return std::string(bytes, 4);
}

// One record that may merge into its entry's row.
struct Candidate {
  AttributeCacheEntry record;
  std::string groupKey;  // the single-attribute group; empty for a partial row
  uint64_t timeNs = 0;
};
// Per entry (16-byte key), its candidates by record time; equal times keep
// insertion order, so a later family wins a tie.
using Candidates = std::map<std::string, std::multimap<uint64_t, Candidate>>;

// A record's own ctime decides when it has one: 5 s and 7 ns give 5000000007. Otherwise the given
// seconds stand in.
uint64_t RecordTimeNs(const AttributeCacheEntry& record, uint64_t fallbackSeconds) {
  return record.ctimeSec > 0 ? static_cast<uint64_t>(record.ctimeSec) * kNsPerSecond + static_cast<uint64_t>(record.ctimeNsec)
                             : fallbackSeconds * kNsPerSecond;
}

void MarkReferenced(const AttributeCacheEntry& record, std::map<std::string, PayloadGroup>& acls) {
  for (const std::string* hash : {&record.aclHash, &record.defaultAclHash}) {
    if (hash->empty()) continue;
    const auto found = acls.find(*hash);
    if (found != acls.end()) found->second.referenced = true;
  }
}

// Sorts the partial tables: one with no row for a listed entry can be deleted at once, one whose
// rows are all before the cut-off after the merge, and another stays for a later pass. Rows before
// the cut-off become candidates in either of the last two cases.
void CollectPartials(ListedPayloads& listed, const std::set<std::string>& existingHashes, uint64_t cutOff,
                     std::set<std::string>& deleteAlways, std::set<std::string>& deleteAfter, Candidates& candidates) {
  for (auto& [storedHash, group] : listed.partials) {
    if (group.failed) continue;
    const TablePtr table = deconsolidate(group.payload, kPartialForm);
    if (table->decodeState == kDecodeFailed) {
      // Unreadable objects are kept: a reader of a newer format may need them.
      CloudLogPrintf(LOG_DEBUG, "Error reading partially consolidated payload in GetEntriesToDeleteOrMerge. Will keep "
                                "corresponding records");
      continue;
    }
    const size_t rows = std::min(table->rows(), std::min(table->hashes.size(), table->recordTimes.size()));
    bool anyListed = false;
    int64_t newest = 0;
    for (size_t row = 0; row < rows; ++row) {
      anyListed = anyListed || existingHashes.count(Hash128ToBytes(table->hashes[row])) > 0;
      if (row == 0 || table->recordTimes[row] > newest) newest = table->recordTimes[row];
    }
    if (!anyListed) {
      deleteAlways.insert(group.objectNames.begin(), group.objectNames.end());
      continue;
    }
    const uint32_t maxTime = static_cast<uint32_t>(static_cast<uint64_t>(newest) & 0xFFFFFFFFu);
    // With rows at 100 and 200 and a cut-off of 150 the object stays, though the first row is
    // merged now, since the second is still needed.
    if (maxTime < cutOff) deleteAfter.insert(group.objectNames.begin(), group.objectNames.end());
    for (size_t row = 0; row < rows; ++row) {
      // Each row is dated by its own record time: a partial that straddles
      // a cut-off merges its older rows now and the rest later.
      const uint64_t rowSeconds = static_cast<uint64_t>(table->recordTimes[row]);
      AttributeCacheEntry record = table->RowToEntry(row);
      record.changedNs = static_cast<int64_t>(rowSeconds * kNsPerSecond);
      // Comes before the cut-off test, because a row left for later still needs its ACL.
      MarkReferenced(record, listed.acls);
      if (rowSeconds >= cutOff) continue;
      candidates[record.key].emplace(RecordTimeNs(record, rowSeconds), Candidate{record, "", 0});
    }
  }
  // A partial can hold rows of deleted entries beside living ones; those rows go here. No single
  // records are in yet, as CollectSingles tests its own one by one.
  for (auto it = candidates.begin(); it != candidates.end();)
    it = existingHashes.count(it->first) ? std::next(it) : candidates.erase(it);
}

// Decodes each complete single-attribute payload. Objects that cannot be decoded are skipped and
// so kept; those of a vanished entry are deleted at once. The cut-off is not applied here but in
// GetEntriesToDeleteOrMerge, which needs the newer records to see what they supersede.
void CollectSingles(ListedPayloads& listed, const std::set<std::string>& existingHashes,
                    std::set<std::string>& deleteAlways, Candidates& candidates) {
  for (const auto& [groupKey, group] : listed.singleAttributes) {
    if (group.failed || group.payload.empty() || group.objectNames.empty()) continue;
    AttributeCacheEntry record;
    const auto* bytes = reinterpret_cast<const uint8_t*>(group.payload.data());
    if (!DecodeAttributeRecord(bytes[0], bytes + 1, group.payload.size() - 1, record)) continue;
    record.changedNs = static_cast<int64_t>(group.date * kNsPerSecond);
    record.name = group.objectNames.front();
    if (!SingleAttributeEntryKey(record.name, record.key)) {
      // Its entry is unknown, so nothing says the payload is obsolete: kept.
      CloudLogPrintf(LOG_ERROR, "Error reading hash of single attr in GetEntriesToDeleteOrMerge. First uri was : %s",
                     record.name.c_str());
      continue;
    }
    if (!existingHashes.count(record.key)) {
      deleteAlways.insert(group.objectNames.begin(), group.objectNames.end());
      continue;
    }
    MarkReferenced(record, listed.acls);
    candidates[record.key].emplace(RecordTimeNs(record, group.date), Candidate{record, groupKey, 0});
  }
}

bool InsideHiddenFolder(const std::string& name, const std::string& hiddenFolder) {
  return name.find(hiddenFolder) != std::string::npos;
}

// The last filter before names leave for deletion: a name without this directory's hidden folder
// in it is dropped, so an ordinary file of the directory is not deleted.
void KeepOnlyHiddenFolderNames(std::set<std::string>& names, const std::string& hiddenFolder) {
  for (auto it = names.begin(); it != names.end();) it = InsideHiddenFolder(*it, hiddenFolder) ? std::next(it) : names.erase(it);
}

// Compares two hashes over their first `bits` bits: 70 means the whole high word and 6 bits of the
// low one. The cases for 0 and 64 bits avoid a shift by 64, which is undefined.
bool SameTopBits(const Hash128& a, const Hash128& b, int bits) {
  const auto top = [](uint64_t word, int n) { return n >= 64 ? word : n <= 0 ? 0 : word >> (64 - n); };
  return top(a.high, bits) == top(b.high, bits) && top(a.low, bits - 64) == top(b.low, bits - 64);
}

uint64_t NewestListedSeconds(const Listing& listing) {
  uint64_t newest = 0;
  for (const auto& record : listing)
    if (record && !InAnyHiddenFolder(*record)) newest = std::max<uint64_t>(newest, record->mtimeMs / 1000);
  return newest;
}

}  // namespace

// Replaces `table` with a copy of the surviving rows and returns true, or leaves it alone and
// returns false if no row was lost. `hashes` must be filled in first, since a row without a hash
// counts as vanished.
bool PruneVanishedRecords(IParseUri& uriParser, const Listing& listing, TablePtr& table, const std::string& directory,
                          bool existenceOnly) {
  std::set<uint64_t> listed;
  for (const auto& record : listing) {
    if (!record || InAnyHiddenFolder(*record) || record->path.size() == directory.size()) continue;
    // An entry changed after the table's time no longer vouches for its row: at table time 600 an
    // mtime of 601 s drops the row, one of 600 s keeps it.
    if (!existenceOnly && record->mtimeMs / 1000 > table->tableTime) continue;
    const CLOUDURI uri = uriParser.ParseUri(record->path);
    listed.insert(EntryPathHash(uri.prefix + uri.name).high);
  }
  std::map<uint64_t, size_t> rowsByWord;
  for (size_t row = 0; row < std::min(table->rows(), table->hashes.size()); ++row) rowsByWord[table->hashes[row].high] = row;
  std::vector<size_t> surviving;
  for (const auto& [word, row] : rowsByWord)
    if (listed.count(word)) surviving.push_back(row);
  if (surviving.size() >= table->rows()) return false;
  auto pruned = std::make_shared<AttributeCodec::ConsolidatedAttributes>();
  for (size_t row : surviving) pruned->AppendRows(*AttributeCodec::ConsolidatedAttributes::ExtractRow(*table, row));
  pruned->tableTime = table->tableTime;
  pruned->firstObjectName = table->firstObjectName;
  table = pruned;
  return true;
}

// Gathers the candidates of each entry, then picks the newest for `records`. `mergedNames`
// receives the objects of the existing merged tables, and `otherParts` the further objects of a
// split payload under the name of its first.
void GetEntriesToDeleteOrMerge(IParseUri& uriParser, const Listing& listing, const Listing& hiddenListing,
                               std::set<std::string>& deleteAlways, std::set<std::string>& deleteAfter,
                               std::map<std::string, std::vector<std::string>>& unreferencedAcls,
                               std::vector<AttributeCacheEntry>& records, std::set<std::string>& mergedNames,
                               std::map<std::string, std::vector<std::string>>& otherParts, uint64_t cutOff,
                               const ConsolidationClock& clock) {
  const uint64_t now = clock.NowSeconds();
  ListedPayloads listed = ComputePayloadFromRecords(hiddenListing, true, nullptr);
  mergedNames = listed.mergedNames;
  std::set<std::string> existingHashes;
  for (const auto& record : listing)
    if (record) existingHashes.insert(EntryKeyOf(uriParser, *record));

  Candidates candidates;
  CollectPartials(listed, existingHashes, cutOff, deleteAlways, deleteAfter, candidates);
  CollectSingles(listed, existingHashes, deleteAlways, candidates);

  // Only valid after both collectors, which set `referenced`. Failed groups are left out and so
  // kept.
  for (const auto& [hash, group] : listed.acls)
    if (!group.failed && !group.referenced) unreferencedAcls[hash] = group.objectNames;

  for (const auto& [entryKey, entryCandidates] : candidates) {
    const auto last = std::prev(entryCandidates.end());
    for (auto it = entryCandidates.begin(); it != last; ++it) {
      const Candidate& superseded = it->second;
      // Only a single record has objects of its own to delete, and only after the grace period. It
      // is then deleted even if the record that supersedes it is not merged yet.
      if (superseded.groupKey.empty() || it->first / kNsPerSecond + kSupersededGraceSeconds >= now) continue;
      const PayloadGroup& group = listed.singleAttributes.at(superseded.groupKey);
      deleteAlways.insert(group.objectNames.begin(), group.objectNames.end());
    }
    // If the newest record is not before the cut-off, the entry waits: no older record is merged
    // in its place.
    if (last->first / kNsPerSecond >= cutOff) continue;
    records.push_back(last->second.record);
    // A payload split over several objects is merged whole, so all of
    // them go with its first.
    if (last->second.groupKey.empty()) continue;
    const std::vector<std::string>& names = listed.singleAttributes.at(last->second.groupKey).objectNames;
    if (names.size() > 1) otherParts[names.front()].assign(names.begin() + 1, names.end());
  }
}

// Merges records into rows with the same hash and appends the others as new rows. After a merge
// `records` holds only the appended ones, whose names the caller still has to add to the
// deletions.
bool ApplyRecordsToConsolidation(AttributeCodec::ConsolidatedAttributes& table,
                                 std::vector<AttributeCacheEntry>& records, std::set<std::string>& deleteAfter) {
  std::vector<AttributeCacheEntry> fresh;
  const uint64_t tableNs = table.tableTime * kNsPerSecond;
  for (const AttributeCacheEntry& record : records) {
    const Hash128 hash = HashBytesToUint128(record.key);
    bool matched = false;
    for (size_t row = 0; row < std::min(table.rows(), table.hashes.size()); ++row) {
      if (table.hashes[row] != hash) continue;
      matched = true;
      // A record older than the table is not merged, but its source is still marked for deletion,
      // as the table already covers its time. Equal times merge.
      if (static_cast<uint64_t>(record.changedNs) >= tableNs) (void)table.MergeRecord(row, record);
      if (!record.name.empty()) deleteAfter.insert(record.name);
    }
    if (!matched) fresh.push_back(record);
  }
  // One record for an empty table (1 + 0 < 2) does not start a table; two records, or one beside
  // an existing row, do.
  if (records.empty() || (fresh.size() == records.size() && records.size() + table.rows() < 2)) {
    // Nothing was merged: the records' sources must not be named for
    // deletion when the pass writes the table for another reason.
    records.clear();
    return false;
  }
  records = std::move(fresh);
  table.AppendRows(*BuildConsolidatedAttributes(records));
  return true;
}

// Takes the map by value because it strikes out what the rows use. Run it after the merge, or ACLs
// of newly added rows would be deleted.
void CollectUnreferencedAclObjects(const AttributeCodec::ConsolidatedAttributes& table,
                                   std::map<std::string, std::vector<std::string>> unreferencedAcls,
                                   std::set<std::string>& deleteAlways) {
  for (size_t row = 0; row < table.rows(); ++row) {
    unreferencedAcls.erase(AclText(table.aclHashes[row]));
    unreferencedAcls.erase(AclText(table.defaultAclHashes[row]));
  }
  for (const auto& [hash, names] : unreferencedAcls) deleteAlways.insert(names.begin(), names.end());
}

namespace AttributeCodec {

// Returns 0 when a prefix changed, 1 when none did and 3 when the prefixes could not be made.
// Listed files get prefixes from ComputeHashPrefixes, which depend on the other files, while the
// remaining rows keep all 128 bits. A change of the listing alone can thus call for a new table.
int ConsolidatedAttributes::TruncateHashes(IParseUri& parser,
                                           const std::vector<std::shared_ptr<CloudList::TransportRecord>>& listing) {
  if (rows() == 0) return 1;
  prefixes.resize(rows());
  std::set<uint64_t> rowWords;
  for (const Hash128& hash : hashes) rowWords.insert(hash.high);
  std::vector<HashPrefix> all, files;
  std::map<Hash128, size_t> filePositions;
  std::map<uint64_t, Hash128> remembered;
  for (const auto& record : listing) {
    if (!record) continue;
    const CLOUDURI uri = parser.ParseUri(record->path);
    const Hash128 h = EntryPathHash(uri.prefix + uri.name);
    all.push_back({h, 128});
    if (record->kind != CloudList::kDirectory) {
      filePositions.emplace(h, files.size());
      files.push_back({h, 128});
    }
    if (rowWords.count(h.high)) remembered.emplace(h.high, h);
  }
  const std::vector<HashPrefix> filePrefixes = ComputeHashPrefixes(files, kMinimumPrefixBits);
  if (all.empty() || (filePrefixes.empty() && !files.empty())) return 3;
  bool changed = false;
  for (size_t row = 0; row < rows(); ++row) {
    const Hash128 full = row < hashes.size() ? hashes[row] : Hash128{};
    HashPrefix next{full, 128};
    const auto file = filePositions.find(full);
    if (file != filePositions.end()) {
      next = filePrefixes[file->second];
    } else {
      const auto directory = remembered.find(full.high);
      if (directory != remembered.end()) next = {directory->second, 128};
    }
    const HashPrefix& old = prefixes[row];
    if (old.bits != next.bits || !SameTopBits(old.hash, next.hash, next.bits)) changed = true;
    prefixes[row] = next;
  }
  return changed ? 0 : 1;
}

}  // namespace AttributeCodec

// Returns the cut-off when a new table was made and 0 when nothing is to be written. With a
// non-zero result `createdNames` can still be empty, namely when no rows are left.
uint64_t ConsolidateDirectoryRecords(std::string directory, uint64_t period, uint64_t offset, IParseUri& uriParser,
                                     const Listing& listing, const Listing& hiddenListing,
                                     std::set<std::string>& deleteAlways, std::set<std::string>& deleteAfter,
                                     std::vector<std::string>& createdNames, const FetchFullHashesFn& fetchFullHashes,
                                     std::string& body, uint64_t cutOff, int splitAt, int maxPathSize,
                                     const ConsolidationClock& clock) {
  if (directory.empty() || directory.back() != '/') directory += '/';
  const std::string hiddenFolder = HiddenFolderOf(directory);
  Listing entries;
  for (const auto& record : listing)
    if (record && record->path != directory && record->path != hiddenFolder) entries.push_back(record);

  std::string mergedDirectory = directory;
  TablePtr table = ReadNewestMergedConsolidation(hiddenListing, mergedDirectory, directory, period, offset, nullptr);
  const bool copied = table->decodeState == kFetchFullHashes;
  if (copied) {
    // After a bucket copy every entry is newer than the table, so only
    // existence can prune it, and only a cut-off past every listed change
    // may replace it.
    if (cutOff < NewestListedSeconds(entries)) return 0;
    // Too few hashes would leave rows that match no entry, so the pass then ends without naming
    // anything for deletion.
    std::vector<Hash128> hashes = fetchFullHashes ? fetchFullHashes(table->firstObjectName, table->prefixes.size())
                                                  : std::vector<Hash128>{};
    if (hashes.size() < table->rows()) {
      CloudLogPrintf(LOG_WARNING, "Consolidating [%s] could not read the full hashes of %s", directory.c_str(),
                     table->firstObjectName.c_str());
      return 0;
    }
    table->hashes = std::move(hashes);
  } else {
    (void)table->RestoreHashesFromListing(uriParser, entries, true);
  }
  const bool pruned = PruneVanishedRecords(uriParser, entries, table, directory, copied);

  std::map<std::string, std::vector<std::string>> unreferencedAcls;
  std::vector<AttributeCacheEntry> records;
  std::set<std::string> mergedNames;
  // Collected apart, so that `finish` can complete and filter them before the caller's sets are
  // touched.
  std::set<std::string> always, after;
  std::map<std::string, std::vector<std::string>> otherParts;
  GetEntriesToDeleteOrMerge(uriParser, entries, hiddenListing, always, after, unreferencedAcls, records, mergedNames,
                            otherParts, cutOff, clock);
  // The order counts: prefixes are computed over the rows as merged, so new rows get theirs too.
  const bool applied = ApplyRecordsToConsolidation(*table, records, after);
  const int truncated = table->TruncateHashes(uriParser, entries);
  const auto finish = [&](uint64_t result) {
    for (const auto& [first, rest] : otherParts)
      if (after.count(first)) after.insert(rest.begin(), rest.end());
    KeepOnlyHiddenFolderNames(always, hiddenFolder);
    KeepOnlyHiddenFolderNames(after, hiddenFolder);
    deleteAlways.insert(always.begin(), always.end());
    deleteAfter.insert(after.begin(), after.end());
    return result;
  };
  if (truncated == 3) {
    CloudLogPrintf(LOG_WARNING, "Failed to truncate hashes in directory %s", directory.c_str());
    return finish(0);
  }
  CollectUnreferencedAclObjects(*table, unreferencedAcls, always);
  // A copied table is rewritten once, so later passes read it from the
  // listing again.
  if (!pruned && !applied && truncated != 0 && !copied) return finish(0);

  table->tableTime = cutOff;
  table->hasRecordTimes = 0;
  // A table without rows writes nothing, yet the pass goes on and the old objects are named for
  // deletion. After a failed write the result is 0, and the cleanup then leaves `deleteAfter`
  // alone.
  if (table->rows() > 0 && !WriteConsolidation(hiddenFolder + "M/", *table, createdNames, splitAt, maxPathSize)) {
    createdNames.clear();
    return finish(0);
  }
  body.clear();
  // Built only now, because WriteConsolidation has put `hashes` into the written row order and the
  // body must follow it.
  for (size_t row = 0; row < table->rows() && row < table->hashes.size(); ++row) body += Hash128ToBytes(table->hashes[row]);
  for (const AttributeCacheEntry& record : records)
    if (!record.name.empty()) after.insert(record.name);
  after.insert(mergedNames.begin(), mergedNames.end());
  return finish(cutOff);
}

}  // namespace consolidation
