// The directory monitor: every monitored (pinned) directory is listed
// again once per refresh interval, and files or subdirectories that have
// appeared are pinned the way the directory pin would have pinned them.
// A directory whose POSIX modification time has not moved is not listed.
#include <exception>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/NamedThread.h"

namespace {

// States that a refresh takes as decided. Unpinned is among them, so a subdirectory that was
// deliberately unpinned is not pinned again; "not cached" and "in progress" are not.
bool Settled(uint32_t state) { return state == kDcUnpinned || state == kDcPinned || state == kDcParentPinned; }

}  // namespace

// Builds the monitor completely before publishing it in monitors_, so knownFiles can be filled
// without the mutex. When a source exists but has no client for the directory, nothing is
// registered.
void DiskCacheFetchManager::EnableMonitoring(const std::string& directory, uint32_t state, DirectoryCallback done) {
  auto monitor = std::make_shared<DirectoryMonitor>();
  monitor->directory = directory;
  monitor->state = state;
  // Counts as a refresh just done: the worker leaves the directory alone for at least one
  // interval.
  monitor->lastRefresh = std::chrono::steady_clock::now();
  monitor->done = std::move(done);
  DiskCachePinSource* source = source_.load();
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  try {
    // Listed before the manager mutex is taken: a listing may take long,
    // and nothing here needs the manager's state.
    if (source && instances && source->HasClient(directory)) {
      std::vector<DiskCachePinEntry> entries;
      if (source->List(directory, &entries) == DiskCacheListing::kListed) {
        for (const DiskCachePinEntry& entry : entries) {
          if (entry.kind != 'F') continue;
          std::shared_ptr<DiskCache> file = instances->InstanceForPath(entry.path, 0, false);
          // A file whose pin was interrupted, or that was not cached at all, is left out, so the
          // first refresh that lists the directory treats it as new and fetches it.
          if (file && Settled(file->GetCachedState())) monitor->knownFiles.insert(entry.path);
        }
        CloudLogPrintf(LOG_DEBUG, "[Monitor] Initialized monitoring for %s with %llu existing files",
                       directory.c_str(), static_cast<unsigned long long>(monitor->knownFiles.size()));
      }
    }
    // Without a file system yet (a restore at start-up), the monitor waits
    // for one: its refreshes do nothing until then.
    if (!source || source->HasClient(directory)) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& slot = monitors_[directory];
      // Enabling a directory twice replaces its monitor. The worker may be refreshing the old one
      // through its own reference, and the flag makes that refresh end at its next check.
      if (slot) slot->stop->store(true);
      slot = monitor;
      StartMonitorThreadLocked();
    }
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to initialize known files for %s: %s", directory.c_str(), e.what());
  }
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Enabled monitoring for directory: %s", directory.c_str());
}

void DiskCacheFetchManager::DisableMonitoring(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = monitors_.find(directory);
  if (it == monitors_.end()) return;
  // Erasing the entry alone would not end a refresh under way, since the worker shares ownership
  // of the monitor.
  it->second->stop->store(true);
  monitors_.erase(it);
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Disabled monitoring for directory: %s", directory.c_str());
}

bool DiskCacheFetchManager::IsMonitored(const std::string& directory) {
  std::lock_guard<std::mutex> lock(mutex_);
  return monitors_.count(directory) != 0;
}

void DiskCacheFetchManager::SetRefreshInterval(int64_t seconds) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refreshSeconds_ = seconds;
  }
  monitorWake_.notify_all();
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Set refresh interval to %lld seconds", static_cast<long long>(seconds));
}

// The caller holds mutex_. Nothing starts when the thread already exists, after a stop was
// requested, or while cleanupThread_ holds no thread; the monitor stays registered in those cases.
void DiskCacheFetchManager::StartMonitorThreadLocked() {
  if (monitorThread_.joinable() || monitorStop_ || !cleanupThread_.joinable()) return;
  monitorThread_ = StartNamedThread("dc_monitor", [this] { MonitorWorker(); });
  CloudLogPrintf(LOG_DEBUG, "[Monitor] Started monitor thread");
}

void DiskCacheFetchManager::StopMonitor() {
  // The startup thread goes first because its restore can register monitors and start the monitor
  // thread. It is joined with mutex_ released, as it needs that mutex to finish.
  if (startupThread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      monitorStop_ = true;
    }
    startupWake_.notify_all();
    startupThread_.join();
    CloudLogPrintf(LOG_DEBUG, "[Monitor] Stopped startup thread");
  }
  std::thread monitor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set in the same hold that takes the thread out, so that a concurrent EnableMonitoring cannot
    // start another one.
    monitorStop_ = true;
    for (auto& [directory, m] : monitors_) m->stop->store(true);
    monitors_.clear();
    // Moved to a local and joined after the lock is released: the worker must take mutex_ to see
    // monitorStop_, and a join under the lock would deadlock.
    monitor = std::move(monitorThread_);
  }
  monitorWake_.notify_all();
  if (monitor.joinable()) {
    monitor.join();
    CloudLogPrintf(LOG_DEBUG, "[Monitor] Stopped monitor thread");
  }
}

std::vector<std::shared_ptr<DiskCacheFetchManager::DirectoryMonitor>> DiskCacheFetchManager::PickDueMonitorsLocked() {
  std::vector<std::shared_ptr<DirectoryMonitor>> due;
  auto now = std::chrono::steady_clock::now();
  auto interval = std::chrono::seconds(refreshSeconds_);
  for (auto& [directory, monitor] : monitors_) {
    // The worker sleeps for the same interval, so a directory enabled in the middle of a sleep
    // waits for the one after. With 60 seconds and a sleep begun at 0, one enabled at 10 is 50
    // seconds old at 60 and is passed over, then taken at about 120.
    if (now - monitor->lastRefresh < interval) continue;
    // Moved when picked and not when finished, so a refresh that fails also waits a full interval
    // before the next try.
    monitor->lastRefresh = now;
    due.push_back(monitor);
  }
  return due;
}

void DiskCacheFetchManager::MonitorWorker() {
  CloudLogPrintf(LOG_TRACE, "[Monitor] Worker thread started");
  for (;;) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (monitorStop_) break;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(refreshSeconds_);
    monitorWake_.wait_until(lock, deadline, [this] { return monitorStop_; });
    if (monitorStop_) break;
    if (monitors_.empty()) continue;
    std::vector<std::shared_ptr<DirectoryMonitor>> due = PickDueMonitorsLocked();
    // A refresh lists remote directories and takes mutex_ itself, so it must run unlocked. The
    // shared pointers in due keep the monitors alive meanwhile, and the stop flag is read again
    // for each, as earlier refreshes may have taken long.
    lock.unlock();
    for (const auto& monitor : due)
      if (!monitor->stop->load()) RefreshMonitoredDirectory(monitor);
  }
  CloudLogPrintf(LOG_TRACE, "[Monitor] Worker thread stopped");
}

// Runs the refresh on the caller's thread whatever the interval says, and leaves lastRefresh as it
// is, so the worker's schedule does not move.
void DiskCacheFetchManager::RefreshMonitorNow(const std::string& directory) {
  std::shared_ptr<DirectoryMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = monitors_.find(directory);
    if (it == monitors_.end()) return;
    monitor = it->second;
  }
  RefreshMonitoredDirectory(monitor);
}

void DiskCacheFetchManager::RefreshMonitoredDirectory(const std::shared_ptr<DirectoryMonitor>& monitor) {
  DiskCachePinSource* source = source_.load();
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  if (monitor->stop->load() || !source || !instances) return;
  const std::string& directory = monitor->directory;
  // On the monitor thread an exception that got out of here would terminate the process.
  try {
    CloudLogPrintf(LOG_TRACE, "[Monitor] Refreshing directory: %s", directory.c_str());
    if (!source->HasClient(directory)) {
      CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to get client for directory %s", directory.c_str());
      return;
    }
    int64_t time = source->DirectoryTime(directory);
    // After a scan stored with time 100, a time of 100 skips the listing and 101 does not. A time
    // of 0 or less tells nothing, so the directory is then listed at each refresh.
    if (time > 0 && time <= monitor->lastDirectoryTime) {
      CloudLogPrintf(LOG_DEBUG, "[Monitor] Skipping refresh, no change in directory timestamp since last scan %s",
                     directory.c_str());
      return;
    }
    std::vector<DiskCachePinEntry> entries;
    DiskCacheListing listing = source->List(directory, &entries);
    if (listing == DiskCacheListing::kGone) {
      CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to get directory listing for %s, removing from monitoring",
                     directory.c_str());
      // Both the running monitor and the stored path go, so a later process does not restore a
      // directory that is gone. The directory reference stays valid after the erase because the
      // caller still holds the monitor.
      DisableMonitoring(directory);
      RemoveMonitoredDirectory(directory);
      return;
    }
    if (listing != DiskCacheListing::kListed) {
      // One failed listing says nothing of the directory: the next
      // interval tries again, and the time is not taken as scanned.
      CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to get directory listing for %s, will retry", directory.c_str());
      return;
    }
    // The time was read before the listing, so an entry added during it moves the directory's time
    // beyond this value and is picked up next time.
    if (time > 0) monitor->lastDirectoryTime = time;
    std::vector<std::string> newFiles;
    for (const DiskCachePinEntry& entry : entries) {
      if (monitor->stop->load()) return;
      if (entry.kind == 'D') {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // A subdirectory with a monitor of its own is covered by that one's refresh.
          if (monitors_.count(entry.path)) continue;
        }
        std::shared_ptr<DiskCache> sub = instances->InstanceForPath(entry.path, 0, true);
        if (!sub || Settled(sub->GetCachedState())) continue;
        CloudLogPrintf(LOG_TRACE, "[Monitor] Found new directory in %s: %s", directory.c_str(), entry.path.c_str());
        // Set before the fetch starts, so the next refresh finds the subdirectory settled and does
        // not start a second fetch.
        sub->SetCachedState(kDcPinned);
        sub.reset();
        // The callback needs its own copy, since entries ends with this call.
        std::string path = entry.path;
        FetchDirectoryInBackground(
            entry.path, kDcPinned,
            [path](bool completed, int processed) {
              CloudLogPrintf(LOG_DEBUG, "[Monitor] Async directory pin completed for subdir %s: %s, %d files processed",
                             path.c_str(), completed ? "success" : "failed", processed);
            },
            source);
      } else if (entry.kind == 'F') {
        if (monitor->knownFiles.count(entry.path)) {
          std::shared_ptr<DiskCache> file = instances->InstanceForPath(entry.path, 0, false);
          // A known file that has fallen back to "not cached" is fetched again; known files in
          // other states are left alone.
          if (file && file->GetCachedState() == kDcNotCached) newFiles.push_back(entry.path);
        } else {
          newFiles.push_back(entry.path);
          monitor->knownFiles.insert(entry.path);
        }
      }
    }
    if (newFiles.empty()) {
      CloudLogPrintf(LOG_TRACE, "[Monitor] No new files found in %s", directory.c_str());
      return;
    }
    CloudLogPrintf(LOG_DEBUG, "[Monitor] Found %llu new files in %s", static_cast<unsigned long long>(newFiles.size()),
                   directory.c_str());
    int counter = 0;
    for (const std::string& path : newFiles) {
      if (monitor->stop->load()) break;
      std::shared_ptr<DiskCache> file = instances->InstanceForPath(path, 0, false);
      if (!file) continue;
      // Any in-progress state combined with other bits, or plain in-progress with a fetch running
      // here, is left to that work. An invalid state is excluded explicitly and goes on to be
      // opened.
      uint32_t state = file->GetCachedState();
      // In progress with no fetch of this process: an interrupted pin,
      // taken up again.
      if ((state & kDcInProgress) != 0 && state != kDcInvalid &&
          (state != kDcInProgress || file->HasBackgroundFetch())) {
        // Counted as handled, so the number given to done includes files whose fetch was already
        // running.
        ++counter;
        continue;
      }
      std::unique_ptr<DiskCachePinFile> opened = source->Open(path);
      if (!opened) {
        CloudLogPrintf(LOG_WARNING, "[Monitor] Failed to open new file for pinning: %s", path.c_str());
        continue;
      }
      // The target state records that the file is pinned through its directory. The counter rises
      // when the fetch is handed over, before its outcome is known.
      file->StartBackgroundFetch(std::move(opened), kDcParentPinned);
      ++counter;
      CloudLogPrintf(LOG_TRACE, "[Monitor] Started background fetch for new file: %s", path.c_str());
    }
    if (counter > 0) {
      CloudLogPrintf(LOG_DEBUG, "[Monitor] Successfully pinned %d new files in %s", counter, directory.c_str());
      if (monitor->done) monitor->done(true, counter);
    }
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[Monitor] Exception while refreshing directory %s: %s", directory.c_str(), e.what());
  }
}
