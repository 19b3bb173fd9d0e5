// The attribute tables: one per hidden metadata folder, filled from its
// listings and changed by local attribute changes until they are written.
#include <cerrno>
#include <chrono>

#include "common/CloudLog.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

constexpr size_t kMaxTablesBeforePruning = 1000;
// One age serves two purposes: a table filled within it counts as fresh, and a table filled or
// settled within it is not pruned.
constexpr int64_t kTableAgeNs = 60LL * 1000000000LL;
constexpr int64_t kPruneIntervalNs = 1000000000LL;
constexpr uint32_t kMkdirCreated = 0x20;
constexpr uint32_t kListNameAsDirProbe = 0x11;
constexpr uint32_t kListHiddenFolderTree = 0x12;

// One next-prune time per fill form, shared by every cache of the process.
std::atomic<int64_t> nextUpdatePruneNs{0};
std::atomic<int64_t> nextMergePruneNs{0};

// An entry already handed to the writer still counts as local until it settles, because the write
// may yet fail.
bool IsLocalChange(const AttributeCacheEntry& entry) { return entry.writeState < 3; }

// Whether the table's entry stands over a listing begun at listedNs: a
// change not written yet, or a write that settled after the listing began
// (which may lack it, or show it older).
bool OursStands(const AttributeDirTable& table, const AttributeCacheEntry& ours, int64_t listedNs) {
  // settledNs belongs to the table, not the entry. With a listing begun at 100 and settledNs 120,
  // each settled entry of the table stands, even one that settled at 80.
  return IsLocalChange(ours) || (table.settledNs >= listedNs && ours.writeState == kAttrSettled);
}

}  // namespace

// Account "a", bucket "b" and name "n" give "a/b/n" under the prefix "/" and "a/b/p/n" under the
// prefix "p/".
std::string AttributeTableKey(const CLOUDURI& hiddenFolder) {
  std::string key;
  if (!hiddenFolder.account.empty()) key += hiddenFolder.account + "/";
  key += hiddenFolder.bucket;
  if (hiddenFolder.prefix != "/") key += "/";
  key += hiddenFolder.prefix;
  key += hiddenFolder.name;
  return key;
}

// The made-up child name makes the hidden folder that of the directory itself, not of its parent.
// "d" and "d/" both become "d/dummy_entry" and so share one table.
std::string CommonCacheMetadataHybrid::DirectoryTableKey(const std::string& directory) {
  if (directory.empty()) return "/dummy_entry";
  const std::string dummy = directory + (directory.back() == '/' ? "" : "/") + "dummy_entry";
  return AttributeTableKey(MakeHiddenFolderUri(GetClientManager().ParseUri(dummy)));
}

int64_t CommonCacheMetadataHybrid::NowNs() const {
  if (clockNs) return clockNs();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return static_cast<int64_t>(us.count()) * 1000;
}

AttributeDirTable& CommonCacheMetadataHybrid::RefreshTableLocked(const std::string& key,
                                                                   const AttributeRecords& records,
                                                                   int64_t listedNs) {
  // Creates the table when there is none. The reference returned is good only while the caller
  // keeps attributeMutex, since pruning may erase the table afterwards.
  AttributeDirTable& table = attributeTables[key];
  table.refreshedNs = NowNs();
  // Replacing the whole map is the one way names gone from the bucket leave the table. It must not
  // happen while a local change is pending or a write may be newer than the listing; the other
  // branch therefore only adds and updates.
  if (table.unpersisted == 0 && table.settledNs < listedNs) {
    table.entries = records;
  } else {
    for (const auto& [entryKey, listed] : records) {
      auto found = table.entries.find(entryKey);
      if (found == table.entries.end()) {
        table.entries.emplace(entryKey, listed);
      } else if (!OursStands(table, found->second, listedNs)) {
        found->second = listed;  // keeps the stored type bits
        // Marks the entry as read from the bucket, so it no longer stands over later listings and
        // the writer passes do not take it for a change.
        found->second.writeState = kAttrFromCloud;
      }
    }
  }
  return table;
}

// Without a listing time the default INT64_MAX applies: settled writes give way to the records,
// and only changes not yet written stand.
void CommonCacheMetadataHybrid::UpdateAttributeCache(const std::string& key, const AttributeRecords& records) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  (void)RefreshTableLocked(key, records);
  PruneAttributeTables(nextUpdatePruneNs);
}

void CommonCacheMetadataHybrid::ExpireDirectoryAttributes(const std::string& directory) {
  const std::string key = DirectoryTableKey(directory);
  std::lock_guard<std::mutex> lock(attributeMutex);
  auto found = attributeTables.find(key);
  // Zero is older than any age limit, so GetFreshAttributeTable reports the table as stale while
  // its entries stay readable.
  if (found != attributeTables.end()) found->second.refreshedNs = 0;
}

void CommonCacheMetadataHybrid::RefreshAttributeCache(const std::string& key, AttributeRecords& records,
                                                      int64_t listedNs) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  const AttributeDirTable& table = RefreshTableLocked(key, records, listedNs);
  // Assigning through the index also adds names the listing lacks, such as a file whose attributes
  // were changed here and are not in the bucket yet.
  for (const auto& [entryKey, ours] : table.entries)
    if (OursStands(table, ours, listedNs)) records[entryKey] = ours;
  PruneAttributeTables(nextUpdatePruneNs);
}

void CommonCacheMetadataHybrid::MergeAttributeCache(const std::string& key, AttributeRecords& records,
                                                    int64_t listedNs) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  AttributeDirTable& table = attributeTables[key];
  // Entries written since the listing began may be missing from it, or
  // older there.
  const bool writtenSince = table.settledNs >= listedNs;
  if (table.unpersisted == 0 && !writtenSince) {
    table.entries = records;
  } else {
    // Afterwards both sides hold the same names. With a pending change to a and a cloud entry b in
    // the table, and a newer b and c in the listing, both end with our a, the listed b, and c.
    // Unlike RefreshAttributeCache, this also hands back cloud entries the listing lacks.
    for (auto& [entryKey, ours] : table.entries) {
      auto theirs = records.find(entryKey);
      if (theirs == records.end()) {
        records.emplace(entryKey, ours);
      } else if (OursStands(table, ours, listedNs)) {
        theirs->second = ours;
      } else {
        ours = theirs->second;
      }
    }
    for (const auto& [entryKey, listed] : records)
      if (!table.entries.count(entryKey)) table.entries.emplace(entryKey, listed);
  }
  PruneAttributeTables(nextMergePruneNs);
}

void CommonCacheMetadataHybrid::PruneAttributeTables(std::atomic<int64_t>& nextPruneNs) {
  if (attributeTables.size() <= kMaxTablesBeforePruning) return;
  const int64_t now = NowNs();
  int64_t next = nextPruneNs.load();
  // Caches with different mutexes share this time, so the exchange picks one of them per interval;
  // the others return without scanning their tables.
  if (next >= now || !nextPruneNs.compare_exchange_strong(next, now + kPruneIntervalNs)) return;
  unsigned long erased = 0;
  for (auto it = attributeTables.begin(); it != attributeTables.end();) {
    AttributeDirTable& table = it->second;
    // A recently settled write keeps an otherwise old table, because a listing begun before that
    // write still needs the entry from here.
    if (table.refreshedNs >= now - kTableAgeNs || table.settledNs >= now - kTableAgeNs) {
      ++it;
      continue;
    }
    // Erasing this table would lose changes the writer has yet to take or finish.
    if (table.unpersisted != 0) {
      if (table.tracked)
        CloudLogPrintf(LOG_DEBUG,
                       "Tracking Object %s UpdateAttributeCache Did not erase (debugMe) AttributeCache entry because "
                       "unpersisted_attribute_map %i entries got %i entries\n",
                       it->first.c_str(), static_cast<int>(table.unpersisted), static_cast<int>(table.entries.size()));
      ++it;
      continue;
    }
    if (table.tracked)
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking Object %s (debugMe) UpdateAttributeCache Erased AttributeCache entry with %i entries\n",
                     it->first.c_str(), static_cast<int>(table.entries.size()));
    it = attributeTables.erase(it);
    ++erased;
  }
  CloudLogPrintf(LOG_TRACE, "AttributeCache pruned %lu, leaving %lu", erased,
                 static_cast<unsigned long>(attributeTables.size()));
}

bool CommonCacheMetadataHybrid::InsertCreatedDirectory(const std::string& path) {
  // Filing an empty listing makes the new directory's table fresh, so GetFreshAttributeTable can
  // answer that it has no attributes. Changes already waiting in the table survive.
  if (PosixAppliesFor(GetBucketOptions(path))) {
    UpdateAttributeCache(DirectoryTableKey(path), AttributeRecords());
  }
  const AttributeRecords none;
  return map.InsertDirObject(map.NextCacheTransId(), path, {}, &none, kMkdirCreated);
}

bool CommonCacheMetadataHybrid::FetchAttributeRecords(const std::string& path, CloudList::RecordList& listing,
                                                      CloudList::RecordList& hidden,
                                                      const std::shared_ptr<CloudClient>& client,
                                                      bool skipPosixCheck) {
  CloudClientManager& manager = GetClientManager();
  const CLOUDURI uri = manager.ParseUri(path);
  if (!client) return false;
  if (!skipPosixCheck && !PosixAppliesFor(client->credentials)) return false;
  // Cleared so that an error left by an earlier call is not taken for a failure of this listing.
  errno = 0;
  (void)FetchListing(client, uri, listing, kListNameAsDirProbe);
  if (listing.empty()) return false;
  // Without a bucket there is no hidden folder to list. The outcome of this second listing does
  // not alter the return value.
  if (!uri.bucket.empty() && uri.bucket != "/") {
    const std::string dummy = path + (!path.empty() && path.back() == '/' ? "" : "/") + "dummy_entry";
    (void)FetchListing(client, MakeHiddenFolderUri(manager.ParseUri(dummy)), hidden, kListHiddenFolderTree);
  }
  return true;
}

size_t CommonCacheMetadataHybrid::AttributeTableCount() {
  std::lock_guard<std::mutex> lock(attributeMutex);
  return attributeTables.size();
}

std::optional<AttributeDirTable> CommonCacheMetadataHybrid::CopyAttributeTable(const std::string& key) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  auto found = attributeTables.find(key);
  if (found == attributeTables.end()) return std::nullopt;
  return found->second;
}

std::pair<AttributeRecords, bool> CommonCacheMetadataHybrid::GetFreshAttributeTable(
    const std::string& key, const std::vector<std::string>* only) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  auto found = attributeTables.find(key);
  if (found == attributeTables.end()) return {AttributeRecords(), false};
  const AttributeDirTable& table = found->second;
  // A table filled exactly 60 seconds ago is still fresh.
  const bool fresh = table.refreshedNs >= NowNs() - kTableAgeNs;
  if (!only) return {table.entries, fresh};
  AttributeRecords picked;
  // Keys the table lacks are left out, so a fresh answer without a key means the table has no
  // entry for it.
  for (const std::string& entryKey : *only)
    if (auto entry = table.entries.find(entryKey); entry != table.entries.end()) picked.insert(*entry);
  return {std::move(picked), fresh};
}

AttributeRecords CommonCacheMetadataHybrid::AttributesKnownHere(const std::string& directory, int64_t listedNs) {
  const std::string key = DirectoryTableKey(directory);
  std::lock_guard<std::mutex> lock(attributeMutex);
  auto found = attributeTables.find(key);
  if (found == attributeTables.end()) return {};
  const AttributeDirTable& table = found->second;
  // With a listing begun at 100 and a write settled at 130, the whole table is returned even if
  // its last fill is hours old.
  if (table.refreshedNs >= NowNs() - kTableAgeNs || table.settledNs >= listedNs) return table.entries;
  // In an old table the entries read from the bucket may be outdated, so only those that the
  // listing cannot know are returned.
  AttributeRecords unwritten;
  for (const auto& [entryKey, entry] : table.entries)
    if (IsLocalChange(entry)) unwritten.emplace(entryKey, entry);
  return unwritten;
}
