// NotificationMonitor: the process's owner of change subscriptions. It
// keeps one NotificationWatcher per watched location (counted
// registrations, deferred removal), runs every watcher's long poll on one
// libcurl multi handle in a thread of its own, and restarts each poll as
// soon as it ends. Other threads register and unregister while the polls
// run; a byte on the wake pipe cuts the thread's wait short.
//
// One per process (Instance). Watchers are built outside the mutex (their
// construction may read the bucket's sync info over the network) and then
// inserted. A forked child abandons the parent's monitor, whose thread,
// transfers and pipe are the parent's, and makes its own on demand.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notify/NotificationWatcher.h"

class SyncInfoCache;

class NotificationMonitor {
 public:
  // cache and sink are handed to every watcher (null: the process's cache
  // and the change applier). runThread false: no monitor thread, for
  // tests of the registry alone. Throws std::runtime_error when the multi
  // handle or the pipe cannot be made.
  explicit NotificationMonitor(SyncInfoCache* cache = nullptr, NotificationWatcher::EventSink sink = nullptr,
                               bool runThread = true);
  ~NotificationMonitor();
  NotificationMonitor(const NotificationMonitor&) = delete;
  NotificationMonitor& operator=(const NotificationMonitor&) = delete;

  // The process's monitor, made on first use; null when it cannot be made
  // (the next call tries again).
  static NotificationMonitor* Instance();
  static void EnsureInstance();
  static void DestroyInstance();
  // In a forked child: let go of the parent's monitor without touching it.
  static void AbandonInChild();

  bool RegisterWatcher(const std::string& uri);
  bool EnsureWatcher(const std::string& uri);
  void UnregisterWatcher(const std::string& uri);
  void Wake();
  // Registers the watchers of the "watchers" array of the notification
  // configuration file.
  void LoadConfig();
  void Cleanup();

  // For tests: a key's reference count (0 when none or scheduled for
  // removal) and whether a watcher exists for it.
  [[nodiscard]] int64_t ReferenceCount(const std::string& uri);
  [[nodiscard]] bool HasWatcher(const std::string& uri);

  static constexpr int kWaitMs = 5000;

 private:
  enum class Creation { kCreated, kPresent, kFailed };
  // Builds a watcher outside the mutex and inserts it, unless another
  // thread did first (then its registration counts as present).
  Creation CreateWatcher(const std::string& key, std::unique_lock<std::mutex>& lock);
  bool CancelRemoval(const std::string& key);  // mutex_ held
  void Run();
  // Waits for the pause, or less when the monitor is stopping: an exit
  // must not wait out a pause of a thread it joins.
  void Pause(std::chrono::milliseconds pause);
  void AddPendingHandles();
  void CompleteDeferredUnregistrations();
  void RestartFinished();
  void WriteWake(char byte);

  SyncInfoCache* cache_;
  NotificationWatcher::EventSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, std::unique_ptr<NotificationWatcher>> watchers_;  // guarded by mutex_
  std::map<std::string, int64_t> counts_;                                  // guarded by mutex_
  std::vector<std::string> startList_;                                     // guarded by mutex_
  std::vector<std::string> removals_;                                      // guarded by mutex_
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  int pipe_[2] = {-1, -1};
};
