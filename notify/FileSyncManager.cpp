// Applying received change events to the metadata cache.
#include "notify/FileSyncManager.h"

#include <atomic>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>

#include "common/CloudLog.h"
#include "common/SharePersist/SharePersist.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "notify/NotificationUri.h"

namespace {

// Brings the local metadata cache in line with events received from other machines. HandleEvent
// cleans the base, refuses unsuitable paths and passes directory events to one handler and the
// rest to another. A per-file event is noted by directory and creation time, then applied as a
// create, rename, delete or attribute change; a directory event expires the listing unless its
// time was noted before. So per-file events need to be handled ahead of their directory event. The
// handlers share the table of noted times, under its mutex, and the resolver, without which no
// cache is touched.
std::atomic<EventMetadataResolver> g_resolver{nullptr};

// Directory key -> creation times of the per-file events applied for it,
// oldest first.
struct RecentFileEventTimes {
  std::mutex mutex;
  std::map<std::string, std::deque<int64_t>> times;  // guarded by mutex
};

// Built on first use, which the language makes thread-safe, and never destroyed, so a thread still
// running during static destruction finds it valid.
RecentFileEventTimes& Recent() {
  static RecentFileEventTimes* table = new RecentFileEventTimes;  // used by the monitor thread until exit
  return *table;
}

// Records one creation time and keeps the table bounded both ways: old times leave the front of a
// directory's queue, and past kMaxKeys one directory is removed. A call adds at most one key, so
// one removal is enough.
void NoteFileEvent(const std::string& directoryKey, int64_t created) {
  RecentFileEventTimes& recent = Recent();
  std::lock_guard<std::mutex> hold(recent.mutex);
  std::deque<int64_t>& queue = recent.times[directoryKey];
  queue.push_back(created);
  while (queue.size() > FileSyncManager::kTimesPerKey) queue.pop_front();
  if (recent.times.size() <= FileSyncManager::kMaxKeys) return;
  auto oldest = recent.times.end();
  for (auto it = recent.times.begin(); it != recent.times.end(); ++it) {
    if (it->second.empty()) continue;
    // Picks the directory whose newest time is the oldest: with newest times 50, 20 and 90, the
    // one with 20 goes. Empty queues are skipped because back() is undefined on them.
    if (oldest == recent.times.end() || it->second.back() < oldest->second.back()) oldest = it;
  }
  if (oldest != recent.times.end()) recent.times.erase(oldest);
}

// "s3://b//d///" -> "s3://b/d/": the scheme's two slashes stay.
std::string NormaliseBase(const std::string& base) {
  const size_t scheme = base.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  std::string out = base.substr(0, from);
  for (size_t i = from; i < base.size(); ++i) {
    if (base[i] == '/' && !out.empty() && out.back() == '/' && out.size() > from) continue;
    out += base[i];
  }
  return out;
}

// Looks at whole components: "a/../b" and "a/.." are found, "a..b" and "..." are not.
bool HasDotDotComponent(const std::string& path) {
  size_t start = 0;
  // start may equal the size, for an empty path or after a trailing slash; compare accepts that
  // position but throws beyond it.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Received paths come from another machine: one that climbs out of the
// watched location, names another scheme, or (a new name) lies outside
// the watched bucket would change cache records this watcher has no say
// over.
bool SafeFirstPath(const std::string& path) {
  return path.find("://") == std::string::npos && !HasDotDotComponent(path);
}

bool SafeRenameTarget(const std::string& target, const std::string& base) {
  const std::string bucket = SplitBucketUri(base).first;
  // The slash belongs to the comparison: for a bucket part B, "B/x" passes while "Bc/x" fails. An
  // empty bucket part refuses every target, and a target shorter than the prefix simply compares
  // unequal.
  if (bucket.empty() || target.compare(0, bucket.size() + 1, bucket + "/") != 0) return false;
  return !HasDotDotComponent(target.substr(bucket.size()));
}

CommonCacheMetadataMap* Resolve(const std::string& location, std::string* inner) {
  *inner = location;
  // Loaded once, so the null test and the call see the same pointer even if the resolver is
  // replaced in between. inner already holds the full location, which gives callers something to
  // log on failure.
  EventMetadataResolver resolver = g_resolver.load();
  return resolver ? resolver(location, inner) : nullptr;
}

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

void HandleDirectoryEvent(const FileSyncEvent& event, const std::string& base) {
  const char* name = event.event_ == kEventMultipleChanges ? "MULTIPLE_CHANGES" : "DIR_MODIFIED";
  CloudLogPrintf(LOG_DEV, "FileSyncManager::HandleEvent %s for '%s'", name, event.arg1_.c_str());
  const std::string directory = WithSlash(event.arg1_.empty() ? base : JoinEventPath(base, event.arg1_));
  // The per-file events already changed the cache in detail, so clearing the listing again would
  // throw that work away.
  if (FileSyncManager::IsCorrelatedDirectoryEvent(directory, event.event_created_timestamp_)) {
    CloudLogPrintf(LOG_DEV, "FileSyncManager: suppressing %s for '%s' (correlated with per-directory event)", name,
                   directory.c_str());
    return;
  }
  std::string inner;
  CommonCacheMetadataMap* map = Resolve(directory, &inner);
  if (!map) return;
  (void)map->ClearCache(&inner, false, true);
  // The listing that follows must take the attributes the other process
  // wrote, not a table read here before its change.
  map->Locator().DirectoryChangedElsewhere(inner);
  CloudLogPrintf(LOG_DEV, "FileSyncManager: expired listing cache for '%s'", inner.c_str());
}

// A fresh record of the event's kind, filled from a listing or a stat: the
// create is already known here and only the record's life is extended.
bool RenewIfKnown(CommonCacheMetadataMap& map, const std::string& path, bool isDir) {
  // Returns true when a usable record is present, which tells ApplyCreate to add nothing, and
  // false when one has to be inserted. The key and transaction id are copied out because the
  // record pointer belongs to the read session, which ends with the block.
  SpKey128 key{};
  uint64_t transId = 0;
  {
    SessionInst session = map.Store()->BeginReadSession();
    const SpDirRecord* record = CommonCacheMetadataMap::RetrieveRecord(session, path);
    // A missing, expired or not yet populated record counts as unknown.
    if (!record || session.IsExpired(record) || record->Flags() < kPopulated) return false;
    // A file record where the event names a directory, or the reverse, also counts as unknown, so
    // the create goes on to insert one of the right kind.
    if (((record->Flags() & (kSpMinidir | kSpDirlist)) != 0) != isDir) return false;
    key = SpKey128Hash(kSpDirRecordClass, record->Path());
    transId = record->preparePgTransID;
  }
  CloudLogPrintf(LOG_TRACE, "File already exists in cache '%s'", path.c_str());
  // A read session must not write into the mapped store: the renewal runs
  // in a write session, on the record read above only.
  WriteSession w = map.Store()->TryBeginWriteSession(1, "FileSyncManager::HandleEvent");
  // Still true without a transaction: the record is there, and all that is lost is the longer
  // life.
  if (!w.HasTxn()) return true;
  SpDirRecord* live = w.GetRecord(key);
  // Another writer may have replaced the record between the two sessions. If the read saw id 41
  // and the live record has 42, it is left alone.
  if (live && live->preparePgTransID == transId) {
    live->RenewExpiry(100);
    live->verify("expiry", key);
  }
  return true;
}

// Adds a bare entry for the new name and marks it as needing create synchronization; a known
// record or a failed insert ends before the mark. Each change draws its own transaction id.
void ApplyCreate(CommonCacheMetadataMap& map, const FileSyncEvent& event, const std::string& path) {
  const bool isDir = (event.event_ & kEventIsDir) != 0;
  if (RenewIfKnown(map, path, isDir)) return;
  bool added;
  if (isDir) {
    added = map.InsertDirObject(map.NextCacheTransId(), path, {}, nullptr, kOriginNotification);
  } else {
    // No entity tag: the object's own is known only once the cloud is asked.
    CloudList::RecordPtr record = CloudList::MakeTransportRecord('F', path, "", "", 0, 0);
    added = map.AddFileEntry(map.NextCacheTransId(), record, nullptr, kOriginNotification);
  }
  if (!added) {
    CloudLogPrintf(LOG_TRACE, "Failed to add \"create file\" '%s' in cache", path.c_str());
    return;
  }
  CloudLogPrintf(LOG_TRACE, "Created file '%s'", path.c_str());
  (void)map.SetNeedsCreateSynchronization(path, map.NextCacheTransId(), true);
}

void ApplyTimesAndSize(CommonCacheMetadataMap& map, const FileSyncEvent& event, const std::string& path) {
  const uint8_t type = event.event_;
  if (type & (kEventModifiedTime | kEventCreationTime)) {
    // timestamp_ is in microseconds: 1,700,000,000,250,000 becomes 1,700,000,000 s and 250,000,000
    // ns.
    const int64_t ns = event.timestamp_ * 1000;
    const int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
    const bool mtime = (type & kEventModifiedTime) != 0;
    const bool ctime = (type & kEventCreationTime) != 0;
    const bool changed = map.UpdateFileEntryAdaptor(
        map.NextCacheTransId(), SpKey128Hash(kSpDirRecordClass, path), -1, mtime ? sec : 0, mtime ? nsec : 0,
        ctime ? 1 : 0, -1, -1, -1, 0x100000, 52, kOriginNotification);
    if (changed) {
      CloudLogPrintf(LOG_TRACE, "Updated file mtime '%s'", path.c_str());
      const size_t slash = path.rfind('/');
      // The parent gets the same time, but only after the entry's own update reported a change.
      // Its key keeps the closing slash, so "/d/f" leads to "/d/"; a name directly under the root,
      // such as "/f", has its slash at 0 and is skipped.
      if (slash != std::string::npos && slash > 0) {
        (void)map.UpdateFileEntryAdaptor(map.NextCacheTransId(),
                                         SpKey128Hash(kSpDirRecordClass, path.substr(0, slash + 1)), -1, sec, nsec,
                                         0, -1, -1, -1, 0x100000, 52, kOriginNotification);
      }
    }
  }
  // Size goes in an update of its own, so an event with both time and size bits is applied in
  // separate transactions.
  if (type & kEventFileSize) {
    if (map.UpdateFileEntryAdaptor(map.NextCacheTransId(), SpKey128Hash(kSpDirRecordClass, path),
                                   static_cast<int64_t>(event.filesize_), 0, 0, 0, -1, -1, -1, 0x80000, 36,
                                   kOriginNotification)) {
      CloudLogPrintf(LOG_TRACE, "Updated file filesize '%s'", path.c_str());
    }
  }
  if (type & kEventPermSecurity) CloudLogPrintf(LOG_WARNING, "[FileSyncManager] '%s'", path.c_str());
}

void HandleFileEvent(const FileSyncEvent& event, const std::string& base) {
  const std::string location = event.arg1_.empty() ? base : JoinEventPath(base, event.arg1_);
  // Noted before the resolver and the rename check can end the call, so the time is kept even when
  // the event isn't applied. The key is the watched base, not the parent of the event's path.
  NoteFileEvent(WithSlash(base), event.event_created_timestamp_);
  std::string path;
  CommonCacheMetadataMap* map = Resolve(location, &path);
  if (!map) {
    CloudLogPrintf(LOG_WARNING, "Failed to get remote ClientFS* for file '%s'", path.c_str());
    return;
  }
  const uint8_t type = event.event_;
  // Compared as a whole apart from the directory bit, so a completed create that also carries a
  // size or time bit goes on to the switch.
  if ((type & ~kEventIsDir) == (kEventCreated | kEventCompleted)) {
    // Completions stay on the sending machine today; the branch ends the
    // create mark of an earlier CREATED should a sender ever carry one.
    (void)map->ClearCreateRequested(path, map->NextCacheTransId());
    CloudLogPrintf(LOG_DEV, "FileSyncManager: cleared createRequested for '%s' (upload completed)", path.c_str());
    return;
  }
  switch (type & 0x3) {
    case kEventRename:
      // arg1_ is joined to the base, but arg2_ is a full location and needs this check of its own.
      // A refusal ends the event, including its time and size changes.
      if (!SafeRenameTarget(event.arg2_, base)) {
        CloudLogPrintf(LOG_WARNING, "FileSyncManager: refusing rename of '%s' to '%s' outside '%s'", path.c_str(),
                       event.arg2_.c_str(), base.c_str());
        return;
      }
      CloudLogPrintf(LOG_DEV, "renaming %s...", path.c_str());
      (void)map->InsertCopy(map->NextCacheTransId(), path, event.arg2_, true, kOriginNotification);
      break;
    case kEventCreated:
      ApplyCreate(*map, event, path);
      break;
    case kEventDeleted:
      (void)map->DeleteObject(map->NextCacheTransId(), path, (type & kEventIsDir) ? kFormDir : kFormFile, 1,
                              kOriginNotification);
      CloudLogPrintf(LOG_TRACE, "Deleted file '%s'", path.c_str());
      break;
    // No create, delete or rename: a bare time or size change has its effect in ApplyTimesAndSize.
    default:
      break;
  }
  // Runs after the switch so that a create that also carries a size or time finds the entry it has
  // just added.
  ApplyTimesAndSize(*map, event, path);
}

}  // namespace

// A null resolver switches applying off: per-file events are still noted, but no cache is found
// for them.
void SetEventMetadataResolver(EventMetadataResolver resolver) { g_resolver.store(resolver); }

// Joins with one slash at the seam: "a/" and "/b", "a" and "/b", and "a" and "b" all give "a/b".
// If either side is empty the other comes back unchanged, with no slash added.
std::string JoinEventPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  const bool aSlash = a.back() == '/', bSlash = b.front() == '/';
  if (aSlash && bSlash) return a + b.substr(1);
  if (aSlash || bSlash) return a + b;
  return a + "/" + b;
}

void FileSyncManager::HandleEvent(const FileSyncEvent& event, std::string base) {
  // Done first because both handlers build table keys from the base.
  base = NormaliseBase(base);
  CloudLogPrintf(LOG_DEV, "FileSyncManager::HandleEvent: %d on %s", event.event_, event.arg1_.c_str());
  if (CloudLogIsEnabled(LOG_DEV)) PrintFileSyncEvent(std::cerr, event);
  if (event.event_ == kEventEmpty) return;
  if (!SafeFirstPath(event.arg1_)) {
    CloudLogPrintf(LOG_WARNING, "FileSyncManager: refusing event path '%s' under '%s'", event.arg1_.c_str(),
                   base.c_str());
    return;
  }
  // Tested for equality, not by bits: a directory event with any further bit set is treated as a
  // per-file event.
  if (event.event_ == kEventDirModified || event.event_ == kEventMultipleChanges) {
    HandleDirectoryEvent(event, base);
  } else {
    HandleFileEvent(event, base);
  }
}

// True when a per-file event with exactly this time was noted for the directory: after 100, 101
// and 102, a directory event with 100 matches and one with 103 does not. A match removes nothing,
// so a repeated event is suppressed too.
bool FileSyncManager::IsCorrelatedDirectoryEvent(const std::string& directoryKey, int64_t created) {
  // Zero is refused, or events without a creation time would match each other.
  if (created == 0) return false;
  RecentFileEventTimes& recent = Recent();
  std::lock_guard<std::mutex> hold(recent.mutex);
  auto it = recent.times.find(directoryKey);
  if (it == recent.times.end()) return false;
  for (int64_t t : it->second)
    if (t == created) return true;
  return false;
}

size_t FileSyncManager::RecentKeyCount() {
  std::lock_guard<std::mutex> hold(Recent().mutex);
  return Recent().times.size();
}

size_t FileSyncManager::RecentTimeCount(const std::string& directoryKey) {
  std::lock_guard<std::mutex> hold(Recent().mutex);
  // Looked up with find, since operator[] would add an empty queue for a directory merely asked
  // about.
  auto it = Recent().times.find(directoryKey);
  return it == Recent().times.end() ? 0 : it->second.size();
}

// Afterwards a directory event expires its listing again until new per-file events are noted.
void FileSyncManager::ClearRecentEvents() {
  std::lock_guard<std::mutex> hold(Recent().mutex);
  Recent().times.clear();
}
