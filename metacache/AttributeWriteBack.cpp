// Local attribute changes wait in the attribute tables until the file
// system's attribute writer takes them: each entry is handed out once,
// when its last change is old enough, and its table settles after two
// quiet passes.
#include <sys/stat.h>

#include <cstring>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/Digest.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

// One day, far beyond the 60 second freshness limit.
constexpr int64_t kNewTableAgeNs = 86400LL * 1000000000LL;
constexpr int64_t kTableAgeNs = 60LL * 1000000000LL;
constexpr int32_t kTypeBitsMask = ~07777;

// The entry key: a directory's key text ends in "/" and has no leading
// "/" at the bucket root; any other root entry keeps its "/".
std::string EntryKeyOf(CLOUDURI uri, bool directory) {
  // In the bucket root, directory "d" gives the text "d/" and file "f" gives "/f". The slash at
  // the end gives a file and a directory of the same name different keys. The bucket is not part
  // of the text.
  if (directory) {
    if (uri.prefix == "/") uri.prefix.clear();
    if (!uri.name.empty() && uri.name.back() != '/') uri.name += '/';
  }
  const std::string text = uri.prefix + uri.name;
  return consolidation::Blake3Digest(text.c_str(), 16);
}

bool IsSchemeLike(const std::string& piece) {
  // "s3" passes; a piece with a slash is already a path, and one with "*" at either end is a
  // pattern of its own.
  return !piece.empty() && piece.find('/') == std::string::npos && piece.front() != '*' && piece.back() != '*';
}

}  // namespace

std::string CommonCacheMetadataHybrid::EntryTableKey(const CLOUDURI& uri) {
  return AttributeTableKey(MakeHiddenFolderUri(uri));
}

void CommonCacheMetadataHybrid::InsertAttributeEntry(const std::string& pathText, const CLOUDURI& uri,
                                                     const AttributeChange& change, const std::string& deletedKey,
                                                     const std::string& aclHash,
                                                     const std::string& defaultAclHash) {
  const std::string tableKey = EntryTableKey(uri);
  // Taken from the full mode, because the entry keeps only the low 12 bits: 040755 means a
  // directory here and is filed as 0755.
  const bool directory = change.mode != -1 && S_ISDIR(static_cast<mode_t>(change.mode));
  std::lock_guard<std::mutex> lock(attributeMutex);
  const bool tracked = IsTrackedPath(pathText.c_str());
  const bool deletion = !deletedKey.empty();

  AttributeCacheEntry entry;
  // A deletion is filed as an entry too, with owner, group and mode at -1 and no inode or presence
  // bits, so it reaches the writer by the same route as a change.
  entry.uid = deletion ? -1 : change.uid;
  entry.gid = deletion ? -1 : change.gid;
  entry.atimeSec = change.atimeSec;
  entry.atimeNsec = change.atimeNsec;
  entry.mtimeSec = change.mtimeSec;
  entry.mtimeNsec = change.mtimeNsec;
  entry.ctimeSec = change.ctimeSec;
  entry.ctimeNsec = change.ctimeNsec;
  entry.mode = (deletion || change.mode == -1) ? -1 : (change.mode & 07777);
  entry.inode = deletion ? 0 : change.inode;
  entry.name = pathText;
  entry.path = pathText;
  entry.key = EntryKeyOf(uri, directory);
  entry.aclHash = aclHash;
  entry.defaultAclHash = defaultAclHash;
  entry.presence = deletion ? 0 : kAttrAll;
  entry.writeState = kAttrChanged;
  entry.tracked = tracked ? 1 : 0;
  // A repeated change gets a new time, which restarts its wait in GetAttributesToWrite and lets
  // RequeueAttributeEntry recognise an older copy.
  entry.changedNs = NowNs();

  auto [at, created] = attributeTables.try_emplace(tableKey);
  AttributeDirTable& table = at->second;
  // A table born from one local change knows nothing else of the folder. Dating its fill a day
  // back keeps GetFreshAttributeTable from presenting it as a full listing.
  if (created) table.refreshedNs = entry.changedNs - kNewTableAgeNs;
  auto [slot, fresh] = table.entries.try_emplace(entry.key, entry);
  if (!fresh) slot->second = entry;  // keeps the stored type bits
  // Counts changes, not names: two changes of one file add 2. The decisions made on it only ask
  // whether it is zero, and GetAttributesToWrite sets it anew.
  ++table.unpersisted;

  // The table just filled must not be the one dropped: it holds the deletion record, and the
  // reference to it is used below. Erasing another map element leaves that reference valid.
  if (deletion && deletedKey != tableKey) {
    auto dropped = attributeTables.find(deletedKey);
    if (dropped != attributeTables.end()) {
      attributeTables.erase(dropped);
      if (tracked) {
        table.tracked = 1;
        CloudLogPrintf(LOG_DEBUG,
                       "Tracking Object %s (debugMe) InsertAttributeEntry DELETE in %s now has %i,U=%i entries\n",
                       pathText.c_str(), tableKey.c_str(), static_cast<int>(table.entries.size()),
                       static_cast<int>(table.unpersisted));
      }
    }
  }
  if (tracked) {
    table.tracked = 1;
    CloudLogPrintf(LOG_DEBUG, "Tracking Object %s (debugMe) InsertAttributeEntry in %s now has %i,U=%i entries\n",
                   pathText.c_str(), tableKey.c_str(), static_cast<int>(table.entries.size()),
                   static_cast<int>(table.unpersisted));
  }
}

void CommonCacheMetadataHybrid::UpdateAttributesForPath(const std::string& path,
                                                        const std::shared_ptr<CloudClient>& client,
                                                        const std::string& deletedKey, const std::string& aclHash,
                                                        const std::string& defaultAclHash) {
  // Runs before attributeMutex is taken, because the lookup may list the cloud and
  // InsertAttributeEntry locks the mutex itself.
  const StatInfoResult found = GetStatInfo(path, client, 0);
  if (!found.record) return;
  const CloudList::TransportStat* stat = found.record->GetStat();
  if (!stat) return;
  AttributeChange change;
  change.uid = static_cast<int32_t>(stat->uid);
  change.gid = static_cast<int32_t>(stat->gid);
  change.atimeSec = stat->atime.seconds;
  change.atimeNsec = stat->atime.nanoseconds;
  change.mtimeSec = stat->mtime.seconds;
  change.mtimeNsec = stat->mtime.nanoseconds;
  change.ctimeSec = stat->ctime.seconds;
  change.ctimeNsec = stat->ctime.nanoseconds;
  // The type bits go along, since InsertAttributeEntry needs them to build a directory's key.
  change.mode = static_cast<int32_t>(stat->mode);
  change.inode = stat->inode;
  InsertAttributeEntry(path, GetClientManager().ParseUri(path), change, deletedKey, aclHash, defaultAclHash);
}

std::vector<AttributeCacheEntry> CommonCacheMetadataHybrid::GetAttributesToWrite(uint32_t limitMs) {
  std::vector<AttributeCacheEntry> out;
  std::lock_guard<std::mutex> lock(attributeMutex);
  const int64_t now = NowNs();
  const int64_t limitNs = static_cast<int64_t>(limitMs) * 1000000;
  // Once an entry is in flight, no table of this pass settles: the writer
  // may still fail and give entries back.
  bool busy = false;
  // An entry moves one state per pass: the first pass old enough hands it out, the second marks it
  // seen again, the third settles it. The passes between give a failed write time to come back
  // through RequeueAttributeEntry.
  for (auto it = attributeTables.begin(); it != attributeTables.end();) {
    AttributeDirTable& table = it->second;
    unsigned long tooRecent = 0;
    int handedOut = 0;
    for (auto& [key, entry] : table.entries) {
      // With a limit of 500 ms, a change made at 10.0 s is passed over until 10.5 s. A file
      // changed repeatedly is thus handed out once, with its last values.
      if (now < entry.changedNs + limitNs) {
        ++tooRecent;
        continue;
      }
      if (entry.writeState == kAttrChanged) {
        entry.writeState = kAttrHandedOut;
        // The copy carries the key, path and change time by which a failed write is matched to its
        // entry again.
        out.push_back(entry);
        ++handedOut;
        busy = true;
      } else if (entry.writeState == kAttrHandedOut) {
        entry.writeState = kAttrSeenAgain;
        busy = true;
      } else if (entry.writeState == kAttrSeenAgain) {
        entry.writeState = kAttrSettled;
        table.settledNs = now;
      }
    }
    if (table.tracked && (handedOut > 0 || table.unpersisted != 0))
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking Object %s (debugMe) GetAttributesToWrite Pushed %i AttributeCache entries of %i, "
                     "U=%i=>0 expiry left = %f seconds\n",
                     it->first.c_str(), handedOut, static_cast<int>(table.entries.size()),
                     static_cast<int>(table.unpersisted),
                     static_cast<double>(table.refreshedNs - (now - kTableAgeNs)) / 1e9);
    // The flag carries over from table to table. Tables visited before the first entry in flight
    // can settle in this pass; those after it keep their count until a later one.
    if (!busy) {
      if (tooRecent > 0) {
        // The count shrinks to the entries still waiting: of five changes with two too recent, 2
        // remains, which keeps the table from being replaced or pruned.
        table.unpersisted = tooRecent;
        CloudLogPrintf(LOG_TRACE, "GetAttributesToWrite: Pushing back (%lu, %lu) entries due to being too recent",
                       static_cast<unsigned long>(table.entries.size()), tooRecent);
      } else {
        // Zero allows RefreshTableLocked to replace the whole table with a listing again and
        // PruneAttributeTables to erase it.
        table.unpersisted = 0;
        // A table whose writes settled lately stays: a tree refresh whose
        // listing began before they landed takes them from here.
        if (table.refreshedNs < now - kTableAgeNs && table.settledNs < now - kTableAgeNs) {
          if (table.tracked)
            CloudLogPrintf(LOG_DEBUG,
                           "Tracking Object %s (debugMe) GetAttributesToWrite Expired. Deleted whole dir entry of "
                           "%i, U=%i=>0\n",
                           it->first.c_str(), static_cast<int>(table.entries.size()), 0);
          // The erase already yields the next table, so the increment at the end of the loop is
          // skipped.
          it = attributeTables.erase(it);
          continue;
        }
      }
    }
    ++it;
  }
  return out;
}

void CommonCacheMetadataHybrid::RequeueAttributeEntry(const AttributeCacheEntry& failed) {
  std::lock_guard<std::mutex> lock(attributeMutex);
  // The entry does not name its table, so the tables are searched in turn.
  for (auto& [tableKey, table] : attributeTables) {
    auto found = table.entries.find(failed.key);
    // Equal keys do not prove the same object: a file "a" in the root of two buckets has the key
    // text "/a" in both. The full path tells them apart.
    if (found == table.entries.end() || found->second.path != failed.path) continue;
    AttributeCacheEntry& entry = found->second;
    // A newer change is already queued and supersedes the failed one.
    if (entry.changedNs != failed.changedNs || entry.writeState == kAttrChanged) return;
    // The change time stays, so the entry is normally old enough for the very next pass.
    entry.writeState = kAttrChanged;
    // The table may have settled meanwhile; a count above zero protects the entry from a listing
    // or pruning again.
    ++table.unpersisted;
    return;
  }
}

bool CommonCacheMetadataHybrid::GetAttributeToWriteAndMarkAsCloudMetadataWritten(const CLOUDURI& uri,
                                                                                  const std::string& pathText,
                                                                                  AttributeCacheEntry& out) {
  // A path ending in "/" is looked up in that directory's own table, not its parent's: "b/d/" uses
  // the folder of "b/d/dummy_entry".
  const bool marker = !pathText.empty() && pathText.back() == '/';
  const std::string tableKey = EntryTableKey(GetClientManager().ParseUri(marker ? pathText + "dummy_entry" : pathText));
  // When the location has no name, its prefix holds the last part of the path, and the final slash
  // there tells a directory.
  const std::string& last = uri.name.empty() ? uri.prefix : uri.name;
  const std::string entryKey = EntryKeyOf(uri, !last.empty() && last.back() == '/');
  const bool tracked = IsTrackedPath(pathText.c_str());

  std::lock_guard<std::mutex> lock(attributeMutex);
  auto table = attributeTables.find(tableKey);
  if (table == attributeTables.end()) {
    if (tracked)
      CloudLogPrintf(LOG_DEBUG, "Tracking Object %s NOT found in attrs as %s \n", pathText.c_str(), tableKey.c_str());
    return false;
  }
  const AttributeDirTable& dir = table->second;
  auto found = table->second.entries.find(entryKey);
  if (found == table->second.entries.end()) {
    if (tracked)
      CloudLogPrintf(LOG_DEBUG,
                     "Tracking Object %s not found in parent %s %s by GetAttributeToWriteAndMarkAsCloudMetadataWritten "
                     "%i, U=%i=>0 \n",
                     pathText.c_str(), tableKey.c_str(),
                     dir.tracked ? "(parent is debugMe)" : "(parent not flagged debugMe)",
                     static_cast<int>(dir.entries.size()), static_cast<int>(dir.unpersisted));
    return false;
  }
  AttributeCacheEntry& entry = found->second;
  if (tracked)
    CloudLogPrintf(LOG_DEBUG,
                   "Tracking Object %s found %s by GetAttributeToWriteAndMarkAsCloudMetadataWritten %i, U=%i=>0 \n",
                   pathText.c_str(),
                   dir.tracked && entry.tracked ? "(both flagged debugMe)"
                   : dir.tracked                ? "(entry not flagged but parent is debugMe)"
                                                : "(parent not flagged debugMe)",
                   static_cast<int>(dir.entries.size()), static_cast<int>(dir.unpersisted));
  // Set before the copy so that both the table and the caller see the mark. The write state is
  // left alone, so the writer passes treat the entry as before.
  entry.cloudMetadataWritten = 1;
  out = entry;
  return true;
}

void CommonCacheMetadataHybrid::RemoveCachedAttributesKey(const CLOUDURI& uri) {
  CLOUDURI own = uri;
  // A directory in the bucket's root parses with the prefix "/".
  if (own.prefix == "/") own.prefix.clear();
  // Turns the directory into the parent of a made-up entry: prefix "p/" and name "d" become prefix
  // "p/d" and name "/dummy_entry", whose table is the directory's own.
  own.prefix += own.name;
  own.name = "/dummy_entry";
  const std::string key = EntryTableKey(own);
  std::lock_guard<std::mutex> lock(attributeMutex);
  auto found = attributeTables.find(key);
  if (found == attributeTables.end()) return;
  if (found->second.tracked)
    CloudLogPrintf(LOG_DEBUG, "Tracking Object %s (debugMe) RemoveCachedAttributesKey %i, U=%i=>0 \n", key.c_str(),
                   static_cast<int>(found->second.entries.size()), static_cast<int>(found->second.unpersisted));
  // Changes not yet written go with the table.
  attributeTables.erase(found);
}

void CommonCacheMetadataHybrid::AddPendingAttributeObject(const std::string& directory, const std::string& key,
                                                          const void* payload, size_t length) {
  std::string bytes(static_cast<const char*>(payload), length);
  std::lock_guard<std::mutex> lock(attributeMutex);
  // A later object with the same key replaces the earlier one, so only the last payload is
  // collected.
  pendingAttributeObjects[key] = {directory, std::move(bytes)};
}

std::vector<std::string> CommonCacheMetadataHybrid::CollectPendingAttributePaths() {
  std::map<std::string, std::pair<std::string, std::string>> pending;
  {
    std::lock_guard<std::mutex> lock(attributeMutex);
    // The swap empties the table in one step: an object added from now on waits for the next call,
    // and none is collected twice.
    pending.swap(pendingAttributeObjects);
  }
  // The bucket options may build and verify a client over the network:
  // read them with no cache lock held.
  std::vector<std::string> paths;
  for (const auto& [key, value] : pending) {
    const auto& [directory, bytes] = value;
    // The parts are joined as they are; no slash is put between the directory and "A/".
    const std::string base = directory + "A/";
    const Credentials options = GetBucketOptions(directory);
    std::string payload(4, '\0');
    const auto length = static_cast<uint32_t>(bytes.size());
    // The payload starts with its length, lowest byte first: 300 bytes give 2c 01 00 00 in
    // hexadecimal.
    for (int i = 0; i < 4; ++i) payload[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    payload += bytes;
    for (const std::string& name : consolidation::EncodeAclPayloadNames(
             payload, static_cast<int>(base.size()), key, options.split_at, options.max_path_size))
      paths.push_back(base + name);
  }
  return paths;
}

std::vector<std::string> ParseTrackedPathPatterns(const std::string& text) {
  std::vector<std::string> patterns;
  size_t start = 0;
  // The index runs one past the end so that the last piece is closed like the ones before a colon.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') continue;
    const std::string piece = text.substr(start, i - start);
    if (i < text.size() && text.compare(i + 1, 2, "//") == 0 && IsSchemeLike(piece)) continue;
    // Doubled, leading or trailing colons leave empty pieces, which are dropped.
    if (!piece.empty()) patterns.push_back(piece);
    start = i + 1;
  }
  return patterns;
}

bool CommonCacheMetadataHybrid::LoadTrackedPathPatterns() {
  const char* debug = GetEnv("TAVO_CLOUD_DEBUG");
  // Returning here leaves patterns set by an earlier call in force, whereas an unset pattern
  // variable below hands over an empty list.
  if (!debug || !*debug) return false;
  const char* text = GetEnv("TAVO_TRACK_DIR_OBJECT");
  std::vector<std::string> patterns = ParseTrackedPathPatterns(text ? text : "");
  // Read before the move, after which the vector's content can no longer be relied on.
  const bool any = !patterns.empty();
  SetTrackedPathPatterns(std::move(patterns));
  return any;
}
