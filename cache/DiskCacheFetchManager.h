// DiskCacheFetchManager: the process's pinning engine. A pinned object's
// whole content stays in the disk cache; the manager gets it there by a
// background fetch that reads the object from start to end on its pool
// "pinning", so the disk cache captures every byte. It also walks pinned
// directories (DiskCacheDirectoryPin.cpp), polls them for new files on the
// thread "dc_monitor" (DiskCacheMonitor.cpp), and keeps the monitored
// directories and the pins in progress in the disk cache's store, so a
// later process resumes them from the thread "dc_startup"
// (DiskCachePinRecords.cpp). Finished tasks leave the task repository
// through the thread "dc_fm_cleanup", which first closes a file fetch's
// file: its worker takes the next task meanwhile.
//
// One per process (DiskCacheGlobals.h); any thread. Lock order: a pin
// list's mutex, then a DiskCache's fetch mutex, then the manager mutex.
// A shutdown leaves interrupted pins in progress (state and list entry),
// so the next process resumes them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cache/DiskCachePinSource.h"

class DiskCache;
class ThreadPool;

// Periods that tests shorten; the defaults are the product's.
struct DiskCacheFetchTiming {
  // How long a fetch that read to the end waits for the readers to store
  // the last bytes they fetched (they store them after handing them out).
  std::chrono::milliseconds storeWait{10000};
  std::chrono::milliseconds cleanupPeriod{3000};
  std::chrono::milliseconds startupDelay{5000};
  std::chrono::milliseconds waitSlice{100};
};

class DiskCacheFetchManager {
 public:
  using DirectoryCallback = std::function<void(bool completed, int processed)>;

  static constexpr size_t kReadSize = 8388608;

  using Timing = DiskCacheFetchTiming;

  // enabled: TAVO_DISK_CACHE is present; only then the threads start.
  explicit DiskCacheFetchManager(bool enabled, Timing timing = Timing());
  ~DiskCacheFetchManager();
  DiskCacheFetchManager(const DiskCacheFetchManager&) = delete;
  DiskCacheFetchManager& operator=(const DiskCacheFetchManager&) = delete;

  // The process's manager; null before the globals exist and after teardown.
  [[nodiscard]] static DiskCacheFetchManager* Inst();

  // The file system background work opens and lists on; null changes
  // nothing. ClearClientFS forgets source when it is the one given.
  void SetClientFS(DiskCachePinSource* source);
  void ClearClientFS(DiskCachePinSource* source);
  [[nodiscard]] DiskCachePinSource* ClientFS() const { return source_.load(); }

  // File fetches. onDone gets whether the whole object was read; it is
  // not called for a fetch that a shutdown interrupts.
  void FetchFileInBackground(const std::string& path, std::unique_ptr<DiskCachePinFile> file,
                             std::shared_ptr<DiskCache> cache, std::function<void(bool)> onDone);
  void CancelFetch(const std::string& path);
  [[nodiscard]] bool IsFetching(const std::string& path);

  // Directory pins: state 5 (or 4) pins the tree, 2 or 0 unpins it.
  // Refused silently after shutdown.
  void FetchDirectoryInBackground(const std::string& directory, uint32_t state, DirectoryCallback done,
                                  DiskCachePinSource* source);
  // Cancels the directory's pin, its child pins and every task below it,
  // and waits until all of them have left the repository.
  void CancelDirectoryPin(const std::string& directory);

  // Directory monitor.
  void EnableMonitoring(const std::string& directory, uint32_t state, DirectoryCallback done);
  void DisableMonitoring(const std::string& directory);
  [[nodiscard]] bool IsMonitored(const std::string& directory);
  void SetRefreshInterval(int64_t seconds);
  // Refreshes the directory's monitor now, on the calling thread (tests).
  void RefreshMonitorNow(const std::string& directory);

  // Persistent lists (classes 0x103 and 0x203 of the disk cache's store).
  void AddMonitoredDirectory(const std::string& directory);
  void RemoveMonitoredDirectory(const std::string& directory);
  void AddPinningInProgress(const std::string& path);
  void RemovePinningInProgress(const std::string& path);
  void EnsureMonitoredDirectoriesRestored();
  void EnsurePinningInProgressRestored();

  // While one lives, the reads of the thread that made it go through each
  // object from start to end, as a file fetch's do: the read front end
  // starts such a read with its sequential reader, not with cluster reads
  // of one chunk at a time.
  class WholeObjectReads {
   public:
    WholeObjectReads();
    ~WholeObjectReads();
    WholeObjectReads(const WholeObjectReads&) = delete;
    WholeObjectReads& operator=(const WholeObjectReads&) = delete;
  };
  [[nodiscard]] static bool ReadsWholeObject();

  // The number of repository entries (tests).
  [[nodiscard]] size_t TaskCount();
  // Returns once the repository is empty, or false after timeout (tests).
  bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct TaskInfo {
    std::shared_future<void> completion;
    std::shared_ptr<std::atomic<bool>> cancelled;
    std::vector<std::string> children;
  };
  // A finished task waiting for the cleanup thread: the cancel flag's
  // address tells its repository entry from a newer one of the same path;
  // a file fetch's file (and the instance it filled) is closed there.
  struct CleanupEntry {
    std::string path;
    const void* flag = nullptr;
    std::shared_ptr<DiskCachePinFile> file;
    std::shared_ptr<DiskCache> cache;
  };
  struct DirectoryMonitor {
    std::string directory;
    uint32_t state = 0;
    std::chrono::steady_clock::time_point lastRefresh;
    int64_t lastDirectoryTime = 0;
    DirectoryCallback done;
    std::unordered_set<std::string> knownFiles;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  };
  using TaskMap = std::map<std::string, std::shared_ptr<TaskInfo>>;

  // Tasks and their repository (DiskCacheFetchManager.cpp).
  ThreadPool* PinPool();  // manager mutex held
  void RunFileFetch(std::string path, std::shared_ptr<DiskCachePinFile> file, std::shared_ptr<DiskCache> cache,
                    std::function<void(bool)> onDone, std::shared_ptr<std::atomic<bool>> cancelled);
  void QueueForCleanup(const std::string& path, const std::shared_ptr<std::atomic<bool>>& cancelled,
                       std::shared_ptr<DiskCachePinFile> file = nullptr, std::shared_ptr<DiskCache> cache = nullptr);
  void CleanupWorker();
  // Whether the file of the task with this cancel flag still waits for its
  // close on the cleanup thread. Manager mutex held.
  [[nodiscard]] bool CloseQueued(const void* flag) const;
  bool WaitForTask(const std::string& path, const std::shared_ptr<TaskInfo>& task,
                   std::unique_lock<std::mutex>& lock);
  void CancelAllTasks();

  // Directory pins (DiskCacheDirectoryPin.cpp).
  void CancelDirectoryPinLocked(const std::string& directory, std::unique_lock<std::mutex>& lock, bool* shutdown);
  // Queues a pin without waiting: a cancelled or running pin of the same
  // directory is cancelled and replaced. Manager mutex held.
  void QueueDirectoryPinLocked(const std::string& directory, uint32_t state, DirectoryCallback done,
                               DiskCachePinSource* source);
  void RunDirectoryPin(std::string directory, uint32_t state, DirectoryCallback done,
                       std::shared_ptr<std::atomic<bool>> cancelled, DiskCachePinSource* source);
  void RunDirectoryPinBody(const std::string& directory, uint32_t state, const DirectoryCallback& done,
                           const std::shared_ptr<std::atomic<bool>>& cancelled, DiskCachePinSource* source);
  void RegisterChildTask(const std::string& parent, const std::string& child);  // manager mutex held

  // Monitor (DiskCacheMonitor.cpp).
  void StartMonitorThreadLocked();
  void StopMonitor();
  void MonitorWorker();
  void RefreshMonitoredDirectory(const std::shared_ptr<DirectoryMonitor>& monitor);
  std::vector<std::shared_ptr<DirectoryMonitor>> PickDueMonitorsLocked();

  // Records (DiskCachePinRecords.cpp).
  void StartupRestoreWorker();
  void RestoreMonitoredDirectory(const std::string& directory);
  void RestorePinningInProgress(const std::string& path);

  const Timing timing_;

  const bool enabled_;
  std::deque<CleanupEntry> cleanupQueue_;  // guarded by mutex_
  const void* closing_ = nullptr;          // the flag of the task whose file is closing; guarded by mutex_
  std::thread cleanupThread_;
  std::condition_variable cleanupWake_;
  std::thread startupThread_;
  std::condition_variable startupWake_;
  bool shutdown_ = false;                  // guarded by mutex_
  std::atomic<bool> stopping_{false};      // set first by the destructor: fetches leave their pins in progress
  TaskMap tasks_;                          // guarded by mutex_
  std::mutex mutex_;

  std::recursive_mutex monitoredListMutex_;
  std::atomic<bool> monitoredRestored_{false};
  std::recursive_mutex inProgressListMutex_;
  std::atomic<bool> inProgressRestored_{false};

  std::atomic<DiskCachePinSource*> source_{nullptr};

  std::map<std::string, std::shared_ptr<DirectoryMonitor>> monitors_;  // guarded by mutex_
  std::thread monitorThread_;
  std::condition_variable monitorWake_;
  bool monitorStop_ = false;    // guarded by mutex_
  int64_t refreshSeconds_ = 60;  // guarded by mutex_

  ThreadPool* pool_ = nullptr;  // owned; guarded by mutex_
};
