// Directory pins: a pool task lists the directory and pins (or unpins)
// every file in it, queues a pin of each subdirectory, and puts a pinned
// directory under monitoring so later files are pinned too.
#include <exception>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"

namespace {

// Ignores the lowest bit, so kDcInProgress and the state differing from it in that bit alone both
// ask for a pin; other values take the unpin path.
bool PinMode(uint32_t state) { return (state & ~1u) == kDcInProgress; }

}  // namespace

void DiskCacheFetchManager::FetchDirectoryInBackground(const std::string& directory, uint32_t state,
                                                       DirectoryCallback done, DiskCachePinSource* source) {
  // Must run without mutex_, which it takes itself. It returns once the earlier pin, its
  // subdirectories and its file fetches have ended, so none of them can still act against the
  // request recorded below. A wait cut short by the shutdown isn't reported, hence the check that
  // follows.
  CancelDirectoryPin(directory);
  if (stopping_) return;  // set before the shutdown flag
  // The monitored-directories record follows the request, not only the
  // pin's listing: a program that ends first (setfattr exits at once)
  // leaves its pin, or its unpin, to the next process.
  if (PinMode(state)) {
    AddMonitoredDirectory(directory);
  } else {
    DisableMonitoring(directory);
    RemoveMonitoredDirectory(directory);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested again under the mutex: CancelAllTasks takes the pool away under it once stopping_ is
  // set, and queueing after that would make PinPool create a second pool. The request then ends
  // without a call of done.
  if (shutdown_ || stopping_) return;
  QueueDirectoryPinLocked(directory, state, std::move(done), source);
}

// The caller holds mutex_.
void DiskCacheFetchManager::QueueDirectoryPinLocked(const std::string& directory, uint32_t state,
                                                    DirectoryCallback done, DiskCachePinSource* source) {
  auto task = std::make_shared<TaskInfo>();
  task->cancelled = std::make_shared<std::atomic<bool>>(false);
  task->completion = PinPool()
                         ->enqueueWithStartTime(ThreadPool::TimePoint{}, &DiskCacheFetchManager::RunDirectoryPin,
                                                this, directory, state, std::move(done), task->cancelled, source)
                         .share();
  auto it = tasks_.find(directory);
  // An earlier pin of the same directory stops at its next entry; the new
  // one takes its place (the cleanup tells the two apart by their flags).
  if (it != tasks_.end()) it->second->cancelled->store(true);
  // The worker may already be running, but its last step, QueueForCleanup, needs the mutex held
  // here, so the cleanup can't look for this entry before it exists.
  tasks_[directory] = task;
}

void DiskCacheFetchManager::CancelDirectoryPin(const std::string& directory) {
  std::unique_lock<std::mutex> lock(mutex_);
  bool shutdown = false;
  CancelDirectoryPinLocked(directory, lock, &shutdown);
}

// Entered and left with the lock held, but each WaitForTask releases it while waiting, so tasks_
// can change in between. That is why the children and the tasks below are copied first and tasks
// are held by shared pointer. The order is the directory's flag, registered subdirectories with
// everything under them, other tasks below the path, and last the directory's own end. *shutdown
// is only ever set, and ends the recursion at every level.
void DiskCacheFetchManager::CancelDirectoryPinLocked(const std::string& directory,
                                                     std::unique_lock<std::mutex>& lock, bool* shutdown) {
  auto found = tasks_.find(directory);
  if (found == tasks_.end()) return;
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling directory pin for %s", directory.c_str());
  std::shared_ptr<TaskInfo> task = found->second;
  // The directory's own pin stops first: left running while its files are
  // waited for, it would pin them again, and the wait would never end.
  task->cancelled->store(true);
  std::vector<std::string> children = task->children;
  for (const std::string& child : children) {
    CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling child task: %s", child.c_str());
    auto childTask = tasks_.find(child);
    // Taken before the recursion, after which the child's entry may be gone or belong to a newer
    // request; WaitForTask compares against this one to tell.
    std::shared_ptr<TaskInfo> waited = childTask == tasks_.end() ? nullptr : childTask->second;
    CancelDirectoryPinLocked(child, lock, shutdown);
    if (*shutdown || !WaitForTask(child, waited, lock)) {
      *shutdown = true;
      return;
    }
  }
  // The slash keeps siblings out: "/a/b" becomes "/a/b/", which matches "/a/b/c" but not "/a/bc".
  // Keys are sorted, so the matches lie together and the loop stops at the first key without the
  // prefix.
  std::string prefix = directory.empty() || directory.back() == '/' ? directory : directory + "/";
  std::vector<std::pair<std::string, std::shared_ptr<TaskInfo>>> below;
  for (auto it = tasks_.lower_bound(prefix); it != tasks_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    // A directory named with a trailing slash equals its own prefix; it is waited for at the end
    // instead.
    if (it->first == directory) continue;
    CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling file fetch task within directory: %s", it->first.c_str());
    below.emplace_back(it->first, it->second);
  }
  for (auto& [path, info] : below) {
    info->cancelled->store(true);
    if (!WaitForTask(path, info, lock)) {
      *shutdown = true;
      return;
    }
  }
  if (!WaitForTask(directory, task, lock)) *shutdown = true;
}

// The caller holds mutex_. Without an entry for the parent the child isn't registered.
void DiskCacheFetchManager::RegisterChildTask(const std::string& parent, const std::string& child) {
  auto it = tasks_.find(parent);
  if (it == tasks_.end()) return;
  it->second->children.push_back(child);
  CloudLogPrintf(LOG_TRACE, "[Pinning] Registered child task %s for parent %s", child.c_str(), parent.c_str());
}

// Parameters are taken by value because the pool runs this after the requesting call may have
// returned.
void DiskCacheFetchManager::RunDirectoryPin(std::string directory, uint32_t state, DirectoryCallback done,
                                            std::shared_ptr<std::atomic<bool>> cancelled,
                                            DiskCachePinSource* source) {
  try {
    // An exception must not skip the cleanup step below: the entry would stay in tasks_, and a
    // cancel waiting for this directory would go on until shutdown.
    RunDirectoryPinBody(directory, state, done, cancelled, source);
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_WARNING, "[Pinning] Exception in directory pin worker for %s: %s", directory.c_str(),
                   e.what());
    done(false, 0);
  }
  // Has to stay the last step. CleanupWorker waits for this function to return while holding
  // mutex_, so anything after it that took the mutex would hang both threads.
  QueueForCleanup(directory, cancelled);
}

void DiskCacheFetchManager::RunDirectoryPinBody(const std::string& directory, uint32_t state,
                                                const DirectoryCallback& done,
                                                const std::shared_ptr<std::atomic<bool>>& cancelled,
                                                DiskCachePinSource* source) {
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Background directory pin: started for %s", directory.c_str());
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  if (!source || !source->HasClient(directory) || !instances) {
    CloudLogPrintf(LOG_WARNING, "[Pinning] Failed to get client for directory %s", directory.c_str());
    done(false, 0);
    return;
  }
  std::vector<DiskCachePinEntry> entries;
  // When a cancelled pin's listing fails, it isn't reported here; the cancel check in the loop, or
  // the one after it, reports false instead.
  if (source->List(directory, &entries) != DiskCacheListing::kListed && !cancelled->load()) {
    CloudLogPrintf(LOG_WARNING, "[Pinning] Failed to get directory listing for %s", directory.c_str());
    done(false, 0);
    return;
  }
  const bool pinMode = PinMode(state);
  // For the requested directory this repeats what the request did, but subdirectories are queued
  // straight from the loop below and get their monitoring record changed only here.
  if (pinMode) {
    AddMonitoredDirectory(directory);
  } else {
    DisableMonitoring(directory);
    RemoveMonitoredDirectory(directory);
  }
  std::shared_ptr<DiskCache> own = instances->InstanceForPath(directory, 0, true);
  if (!own) {
    done(false, 0);
    CloudLogPrintf(LOG_WARNING, "[Pinning] Failed to get disk cache instance for directory: %s", directory.c_str());
    return;
  }
  own->SetCachedState(state);
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Set directory %s pinning state to %s", directory.c_str(),
                 DiskCacheCachedStateName(state));
  instances->UntrackInstance(own->Uri());
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Invalidated directory disk cache instance to flush state: %s",
                 directory.c_str());
  // Let go before the loop, so the pin doesn't hold the directory's instance while it works
  // through the entries.
  own.reset();
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Found %zu objects in directory %s", entries.size(), directory.c_str());

  int processed = 0;
  int errors = 0;
  for (const DiskCachePinEntry& entry : entries) {
    if (cancelled->load()) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Directory pin cancelled for %s", directory.c_str());
      done(false, processed);
      return;
    }
    if (entry.kind == 'D') {
      CloudLogPrintf(LOG_TRACE, "[Pinning] Processing subdirectory: %s", entry.path.c_str());
      // Queued, never waited for here: a worker waiting for work of its own
      // pool would hang it once every worker waits.
      std::unique_lock<std::mutex> lock(mutex_);
      if (shutdown_ || stopping_) break;
      QueueDirectoryPinLocked(entry.path, state, done, source);
      // Registered under the same lock that queued it, so a cancel never sees the task without its
      // link to the parent.
      RegisterChildTask(directory, entry.path);
      // Counts the subdirectory itself, not its contents: three files and one subdirectory give 4,
      // and the subdirectory's own task calls done again with its own count.
      ++processed;
      continue;
    }
    if (entry.kind != 'F') {
      CloudLogPrintf(LOG_TRACE, "[Pinning] Skipping unknown entry type: %s (type: %c)", entry.path.c_str(),
                     entry.kind);
      continue;
    }
    CloudLogPrintf(LOG_TRACE, "[Pinning] Processing file: %s", entry.path.c_str());
    std::shared_ptr<DiskCache> file = instances->InstanceForPath(entry.path, entry.size, false);
    if (!file) {
      CloudLogPrintf(LOG_WARNING, "[Pinning] Failed to get disk cache instance for file: %s", entry.path.c_str());
      ++errors;
      continue;
    }
    const uint32_t current = file->GetCachedState();
    if (pinMode) {
      // A kDcPinned file keeps that state rather than becoming kDcParentPinned, so a later unpin
      // of the directory leaves it alone.
      if (current == kDcPinned || current == kDcParentPinned) {
        CloudLogPrintf(LOG_TRACE, "[Pinning] File %s already pinned (%s)", entry.path.c_str(),
                       current == kDcPinned ? "pinned" : "parent pinned");
        ++processed;
        continue;
      }
      // In progress without a fetch of this process: an earlier process
      // ended during the fetch, which is taken up again here.
      if (current == kDcInProgress && file->HasBackgroundFetch()) {
        CloudLogPrintf(LOG_TRACE, "[Pinning] File %s already being pinned", entry.path.c_str());
        ++processed;
        continue;
      }
      if (cancelled->load()) {
        CloudLogPrintf(LOG_DEBUG, "[Pinning] Directory pin cancelled, skipping file: %s", entry.path.c_str());
        break;
      }
      std::unique_ptr<DiskCachePinFile> opened = source->Open(entry.path);
      if (!opened) {
        CloudLogPrintf(LOG_WARNING, "[Pinning] Failed to open file for background fetch: %s", entry.path.c_str());
        // Keeps a file that an earlier process left in progress from staying so with nothing
        // fetching it.
        file->SetCachedState(kDcUnpinned);
        ++errors;
        continue;
      }
      // Counted as processed once started, not once fetched. The state passed marks the pin as the
      // directory's, which the unpin branch below relies on.
      file->StartBackgroundFetch(std::move(opened), kDcParentPinned);
      CloudLogPrintf(LOG_TRACE, "[Pinning] Started background fetch for %s with PARENT_PINNED state",
                     entry.path.c_str());
      ++processed;
      continue;
    }
    // A state that is neither a pin nor one of the two unpin states leaves the files untouched and
    // counts an error for each.
    if (state != kDcNotCached && state != kDcUnpinned) {
      ++errors;
      continue;
    }
    if (current == kDcInProgress || current == kDcParentPinned) {
      if (file->HasBackgroundFetch()) {
        CloudLogPrintf(LOG_TRACE, "[Pinning] Cancelling active background fetch for unpinning: %s",
                       entry.path.c_str());
        // The fetch is told to stop before the cache it fills is destroyed.
        file->CancelBackgroundFetch();
      }
      file->Destroy();
      CloudLogPrintf(LOG_TRACE, "[Pinning] Unpinned file: %s", entry.path.c_str());
    } else if (current == kDcPinned) {
      CloudLogPrintf(LOG_TRACE, "[Pinning] Skipping manually pinned file during directory unpin: %s",
                     entry.path.c_str());
    } else {
      CloudLogPrintf(LOG_TRACE, "[Pinning] File %s already unpinned", entry.path.c_str());
    }
    ++processed;
  }
  // Read once, so the log, the monitoring and the callback agree. Errors don't clear it: ten files
  // of which two fail to open end as done(true, 8).
  const bool completed = !cancelled->load();
  CloudLogPrintf(LOG_DEBUG,
                 "[Pinning] Background directory pin: finished for %s, completed: %s, files processed: %d, errors: %d",
                 directory.c_str(), completed ? "true" : "false", processed, errors);
  // Monitoring starts only after a pass that wasn't cancelled; an unpin has already switched it
  // off before its loop.
  if (pinMode && completed) EnableMonitoring(directory, state, done);
  done(completed, processed);
}
