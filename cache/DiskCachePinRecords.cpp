// The pin lists in the disk cache's store, and the manager's side of
// them: adding and removing paths, and restoring both lists a few seconds
// after a process starts (thread "dc_startup").
#include "cache/DiskCachePinRecords.h"

#include <cstring>
#include <exception>

#include "cache/DiskCache.h"
#include "cache/DiskCacheDb.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SharePersist.h"

namespace {

// Record sizes are whole multiples of this, so most additions fit the size already there and
// rewrite the record in place.
constexpr uint32_t kStep = 16384;
// Offset of the first path. Before it lie the class at 0, the record size at 4, a 64-bit 1 at 8,
// the path count at 16 and the size again at 20.
constexpr uint32_t kHeader = 24;

uint32_t Read32(const unsigned char* bytes, uint64_t at) {
  uint32_t v;
  // Paths are packed without padding, so a length can start at any offset; memcpy avoids an
  // unaligned read.
  std::memcpy(&v, bytes + at, 4);
  return v;
}

WriteSession BeginWrite(const char* reason) {
  SharePersist* store = DiskCacheDbInst::Inst();
  return store ? store->BeginWriteSession(1, reason) : WriteSession();
}

// Writes the count and the paths over the record (its size unchanged).
void WritePaths(unsigned char* bytes, const std::vector<std::string>& paths) {
  // The size comes from the record itself, so it must be set before the call, and the paths must
  // fit in it.
  uint32_t size = Read32(bytes, 20);
  // Clears the whole path area first, so a shorter list leaves no remains of the earlier one
  // behind.
  std::memset(bytes + kHeader, 0xFF, size - kHeader);
  uint32_t count = static_cast<uint32_t>(paths.size());
  std::memcpy(bytes + 16, &count, 4);
  uint64_t at = kHeader;
  for (const std::string& path : paths) {
    uint32_t length = static_cast<uint32_t>(path.size());
    std::memcpy(bytes + at, &length, 4);
    std::memcpy(bytes + at + 4, path.data(), length);
    // Paths of 8 and 9 bytes: the first length is at 24 with its text from 28, the second length
    // at 36 with its text from 40, and the list ends at 49.
    at += 4 + length;
  }
}

// Stores paths under the list's key in session, in place when the record
// there has the size they need, else as a new record.
bool StorePaths(WriteSession& session, const DiskCachePinList& list, SpRecordBase* existing,
                const std::vector<std::string>& paths) {
  SpKey128 key = PinListKey(list);
  uint32_t needed = PinListRecordSize(paths);
  auto* bytes = reinterpret_cast<unsigned char*>(existing);
  // Both size fields must agree with the need; a record that has to grow or shrink by a step is
  // replaced instead.
  if (existing && Read32(bytes, 20) == needed && existing->maxRecordSize == needed) {
    WritePaths(bytes, paths);
    return true;
  }
  // The result is not used: whether the list was stored is decided by the Put below. The old
  // record is not touched after this.
  if (existing) (void)session.Erase(key);
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Creating new record for %s with size %lu\n", list.keyName,
                 static_cast<unsigned long>(needed));
  std::vector<uint64_t> record = BuildPinListRecord(list, paths);
  return session.Put(key, reinterpret_cast<const SpRecordBase*>(record.data()));
}

}  // namespace

// Derived from the class and the name alone, so each list has one fixed key and every process
// finds the same record.
SpKey128 PinListKey(const DiskCachePinList& list) { return SpKey128Hash(list.recordClass, list.keyName); }

uint32_t PinListRecordSize(const std::vector<std::string>& paths) {
  uint64_t sum = 0;
  for (const std::string& path : paths) sum += 4 + path.size();
  // Rounds up to a whole step with room for the header and at least 12 bytes more. An empty list
  // takes 16384; a sum of 16348 still gives 16383 / 16384 = 0 and so 16384, while 16349 gives 1
  // and so 32768.
  return static_cast<uint32_t>((sum + 35) / kStep * kStep + kStep);
}

std::vector<uint64_t> BuildPinListRecord(const DiskCachePinList& list, const std::vector<std::string>& paths) {
  uint32_t size = PinListRecordSize(paths);
  // Made of 64-bit words so that the buffer is aligned for the record header. The size is a
  // multiple of 16384, so the division leaves nothing over.
  std::vector<uint64_t> words(size / 8, ~0ULL);
  auto* bytes = reinterpret_cast<unsigned char*>(words.data());
  uint64_t one = 1;
  std::memcpy(bytes, &list.recordClass, 4);
  std::memcpy(bytes + 4, &size, 4);
  std::memcpy(bytes + 8, &one, 8);
  // Must come before WritePaths, which reads the size from here; with the fill value still in
  // place it would clear far beyond the buffer.
  std::memcpy(bytes + 20, &size, 4);
  WritePaths(bytes, paths);
  return words;
}

// Gives nothing for a null record, another class or a length that runs past the end, and an empty
// list for a count of 0. One bad length rejects the whole list, so callers do not work with half
// of it.
std::optional<std::vector<std::string>> DecodePinListRecord(const DiskCachePinList& list,
                                                            const SpRecordBase* record) {
  if (!record || !SpIsClass(record->objectClass, list.recordClass) || record->maxRecordSize < kHeader)
    return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record);
  const uint64_t end = record->maxRecordSize;
  uint32_t count = Read32(bytes, 16);
  std::vector<std::string> paths;
  uint64_t at = kHeader;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > end) return std::nullopt;
    uint32_t length = Read32(bytes, at);
    // The check above guarantees at + 4 <= end, so the subtraction cannot wrap. With end 16384 and
    // at 16370 there are 10 bytes left for text, and a length of 11 is refused.
    if (length > end - at - 4) return std::nullopt;
    paths.emplace_back(reinterpret_cast<const char*>(bytes + at + 4), length);
    at += 4 + length;
  }
  return paths;
}

std::vector<std::string> ReadPinList(const DiskCachePinList& list) {
  SharePersist* store = DiskCacheDbInst::Inst();
  if (!store) return {};
  SpRecordRef ref = store->GetRecord(PinListKey(list));
  // A missing record, an unreadable one and an empty list all look the same to the caller. The
  // paths are copies and do not depend on the record.
  return DecodePinListRecord(list, ref.record).value_or(std::vector<std::string>{});
}

// Adding a path that is already there changes nothing and counts as success; a new one goes to the
// end, so the list keeps the order of addition.
bool AddToPinList(const DiskCachePinList& list, const std::string& path) {
  WriteSession session = BeginWrite("DiskCachePinRecords::AddUri");
  SpRecordBase* existing = session.GetForChange(PinListKey(list), list.recordClass);
  std::optional<std::vector<std::string>> stored = DecodePinListRecord(list, existing);
  // With a null pointer StorePaths skips both the in-place rewrite and the erase, and puts a fresh
  // record holding just the new path.
  if (!stored) existing = nullptr;  // another class: replaced
  std::vector<std::string> paths = stored.value_or(std::vector<std::string>{});
  for (const std::string& p : paths) {
    if (p == path) {
      CloudLogPrintf(LOG_DEBUG, "[Monitor] uri %s already in record list - %s", path.c_str(), list.keyName);
      return true;
    }
  }
  paths.push_back(path);
  if (!StorePaths(session, list, existing, paths)) {
    CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to persist uris after adding %s - %s", path.c_str(), list.keyName);
    return false;
  }
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Added uri %s to record list - %s", path.c_str(), list.keyName);
  return true;
}

// True means the path is not in the list afterwards, so a missing record or a path that was not
// found is a success too.
bool RemoveFromPinList(const DiskCachePinList& list, const std::string& path) {
  WriteSession session = BeginWrite("DiskCachePinRecords::RemoveUri");
  SpKey128 key = PinListKey(list);
  SpRecordBase* existing = session.GetForChange(key, list.recordClass);
  std::optional<std::vector<std::string>> stored = DecodePinListRecord(list, existing);
  if (!stored) return true;
  std::vector<std::string>& paths = *stored;
  auto it = paths.begin();
  while (it != paths.end() && *it != path) ++it;
  if (it == paths.end()) {
    CloudLogPrintf(LOG_DEBUG, "[Monitor] Uri %s not found in record list - %s", path.c_str(), list.keyName);
    return true;
  }
  paths.erase(it);
  // An empty list is not stored: its record is erased, and readers take the absence as empty.
  if (paths.empty()) {
    if (!session.Erase(key)) {
      CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to erase record %s", list.keyName);
      return false;
    }
    CloudLogPrintf(LOG_DEBUG, "[Monitor] Removed last uri %s, erased record %s", path.c_str(), list.keyName);
    return true;
  }
  // The paths are copies, so rewriting the record they were read from is possible. Fewer paths may
  // also need a step less, and the record is then replaced by a smaller one.
  if (!StorePaths(session, list, existing, paths)) {
    CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to persist uris after removing %s - %s", path.c_str(),
                   list.keyName);
    return false;
  }
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Removed uri %s from record list - %s", path.c_str(), list.keyName);
  return true;
}

void DiskCacheFetchManager::AddMonitoredDirectory(const std::string& directory) {
  // Done before the change, so the restore reads what earlier processes left and not the path
  // being added, which it would otherwise set up a second time. It is also called before the
  // list's mutex is taken, as the restore must run without it.
  EnsureMonitoredDirectoriesRestored();
  std::lock_guard<std::recursive_mutex> lock(monitoredListMutex_);
  (void)AddToPinList(kMonitoredDirectoriesList, directory);  // logged there
}

void DiskCacheFetchManager::RemoveMonitoredDirectory(const std::string& directory) {
  EnsureMonitoredDirectoriesRestored();
  std::lock_guard<std::recursive_mutex> lock(monitoredListMutex_);
  (void)RemoveFromPinList(kMonitoredDirectoriesList, directory);  // logged there
}

void DiskCacheFetchManager::AddPinningInProgress(const std::string& path) {
  EnsurePinningInProgressRestored();
  std::lock_guard<std::recursive_mutex> lock(inProgressListMutex_);
  (void)AddToPinList(kPinningInProgressList, path);  // logged there
}

void DiskCacheFetchManager::RemovePinningInProgress(const std::string& path) {
  // The restore itself can arrive here for a path it cannot take up; its flag is already set by
  // then, so this returns at once and does not recurse.
  EnsurePinningInProgressRestored();
  std::lock_guard<std::recursive_mutex> lock(inProgressListMutex_);
  (void)RemoveFromPinList(kPinningInProgressList, path);  // logged there
}

namespace {

// Restores a list once per manager. The paths are restored without the
// list's mutex: restoring a pin takes the instance's fetch mutex, which
// the disk cache holds while it adds to this list (one lock order).
template <typename Exec>
void RestoreOnce(std::atomic<bool>& restored, std::recursive_mutex& mutex, const DiskCachePinList& list,
                 const std::atomic<bool>& stopping, Exec exec) {
  // Cheap exit for the calls after the first; the exchange under the mutex decides between threads
  // that pass it together.
  if (restored.load()) return;
  std::vector<std::string> paths;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Set before any path is restored, so true means the restore was claimed, not that it has
    // finished. It also stays set when there is no store or no record, and this manager does not
    // try again.
    if (restored.exchange(true)) return;
    SharePersist* store = DiskCacheDbInst::Inst();
    std::optional<std::vector<std::string>> stored;
    if (store) {
      SpRecordRef ref = store->GetRecord(PinListKey(list));
      stored = DecodePinListRecord(list, ref.record);
    }
    if (!stored) {
      CloudLogPrintf(LOG_DEBUG, "[Monitor] Record not found for startup restoration - %s", list.keyName);
      return;
    }
    paths = std::move(*stored);
  }
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Restoring %llu uris on startup (using lazy resolution) - %s",
                 static_cast<unsigned long long>(paths.size()), list.keyName);
  for (const std::string& path : paths) {
    // Checked between paths, so a shutdown waits for one path at most and not for the rest of the
    // list.
    if (stopping.load()) break;
    // One path that fails is logged and the rest are still restored.
    try {
      exec(path);
    } catch (const std::exception& e) {
      CloudLogPrintf(LOG_WARNING, "[Monitor] Exception while restoring uri %s: %s", path.c_str(), e.what());
    }
  }
}

}  // namespace

void DiskCacheFetchManager::EnsureMonitoredDirectoriesRestored() {
  RestoreOnce(monitoredRestored_, monitoredListMutex_, kMonitoredDirectoriesList, stopping_,
              [this](const std::string& path) { RestoreMonitoredDirectory(path); });
}

void DiskCacheFetchManager::EnsurePinningInProgressRestored() {
  RestoreOnce(inProgressRestored_, inProgressListMutex_, kPinningInProgressList, stopping_,
              [this](const std::string& path) { RestorePinningInProgress(path); });
}

void DiskCacheFetchManager::RestoreMonitoredDirectory(const std::string& directory) {
  // The callback stays with the monitor and runs after later refreshes that handled files, long
  // after this argument is gone, so it owns a copy.
  std::string path = directory;
  EnableMonitoring(directory, kDcPinned, [path](bool completed, int processed) {
    if (completed)
      CloudLogPrintf(LOG_DEBUG, "[Monitor] Successfully restored monitoring for directory %s (processed %d files)",
                     path.c_str(), processed);
    else
      CloudLogPrintf(LOG_DEBUG, "[Monitor] Failed enabling monitoring for %s", path.c_str());
  });
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Initiated startup monitoring restoration for %s (lazy resolution)",
                 directory.c_str());
}

void DiskCacheFetchManager::RestorePinningInProgress(const std::string& path) {
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  std::shared_ptr<DiskCache> cache = instances ? instances->InstanceForPath(path, 0, false) : nullptr;
  if (!cache) {
    CloudLogPrintf(LOG_DEBUG,
                   "[Monitor] Restoring in-progress file %s on startup failed. Unable to initialize disk cache "
                   "instance.",
                   path.c_str());
    // With no instance to be had, the path is taken off the list so that later processes do not
    // try it again.
    RemovePinningInProgress(path);
    return;
  }
  uint32_t state = cache->GetCachedState();
  if (state == kDcPinned || state == kDcParentPinned) return;
  DiskCachePinSource* source = source_.load();
  if (!source) return;  // kept for a process that has a file system
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Restoring in-progress file %s on startup", path.c_str());
  // The list stores bare paths, with no size and no target state, so a resumed file is fetched
  // towards kDcPinned even if a directory's pin had started it.
  cache->StartBackgroundFetch(source->Open(path), kDcPinned);
}

void DiskCacheFetchManager::StartupRestoreWorker() {
  CloudLogPrintf(LOG_DEBUG, "[Monitor] delaying polling startup by %dms", static_cast<int>(timing_.startupDelay.count()));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Waits out the delay unless StopMonitor sets monitorStop_ and wakes it, in which case nothing
    // is restored.
    startupWake_.wait_for(lock, timing_.startupDelay, [this] { return monitorStop_; });
    if (monitorStop_) return;
  }
  // Runs after the lock's scope has ended, because enabling a monitor takes mutex_. If an earlier
  // change to a list has already triggered its restore, the call for that list returns at once.
  EnsureMonitoredDirectoriesRestored();
  EnsurePinningInProgressRestored();
}
