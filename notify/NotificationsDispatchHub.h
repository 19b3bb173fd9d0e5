// NotificationsDispatchHub: the process's entry point for outgoing change
// events. It keeps the registry of senders (one per canonical folder URI,
// counted, removed 5 s after the count reaches 0 unless registered again),
// one bucket queue per bucket root, and takes every event the collector
// publishes: it is the collector's sink (InstallAsChangeEventSink).
//
// One instance per process (Instance). Any thread may call; the registry
// mutex is never held with a queue's mutex, and queues are released only
// after it is unlocked (their destruction joins a worker that may wait for
// it). A forked child gets a new hub with the parent's sender keys.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metadata/FileSyncEvent.h"

class BucketQueue;
class NotificationSender;
class SyncInfoCache;

class NotificationsDispatchHub {
 public:
  // cache: where senders read the buckets' sync info; null for the
  // process's. queueWorkers false: queues get no worker, for tests that
  // drive their ticks.
  explicit NotificationsDispatchHub(SyncInfoCache* cache = nullptr, bool queueWorkers = true);
  ~NotificationsDispatchHub();
  NotificationsDispatchHub(const NotificationsDispatchHub&) = delete;
  NotificationsDispatchHub& operator=(const NotificationsDispatchHub&) = delete;

  // The process's hub, created on first use.
  static NotificationsDispatchHub& Instance();
  // A new process hub in place of the current one (which is left as is).
  static void CreateInstance();
  // Cleans the process hub up (flush: its queues send what they hold
  // first) and frees it.
  static void DestroyInstance(bool flush);
  // Makes the process hub the collector's sink.
  static void InstallAsChangeEventSink();
  // Fork handlers: the prepare step holds the registry mutex across fork;
  // the child's hub is new, with the parent's senders registered again.
  static void ForkPrepare();
  static void ForkParent();
  static void ForkChild();

  // Registers the senders of the "senders" array of the notification
  // configuration file.
  void LoadConfig();
  bool RegisterSender(const std::string& uri);
  bool EnsureSender(const std::string& uri);
  void UnregisterSender(const std::string& uri);
  bool EnsureSenderQueueAndWatcher(const std::string& uri);
  void EnsureBucketQueue(const std::string& uri);
  void DestroyBucketQueue(const std::string& uri);
  [[nodiscard]] bool HasSender(const std::string& uri);
  // The intake of one event for file name within directory URI dir.
  bool PushNotification(const std::string& dir, const std::string& file, const FileSyncEvent& event);
  // The same for a file URI.
  bool PushNotification(const std::string& uri, const FileSyncEvent& event);
  // Stops the janitor and every queue and empties the registry.
  void Cleanup(bool flush = false);

  // The sender registered for the URI's canonical form, or null (logged).
  [[nodiscard]] std::shared_ptr<NotificationSender> RegisteredSender(const std::string& uri);
  [[nodiscard]] std::vector<std::string> SenderKeys();
  [[nodiscard]] std::shared_ptr<BucketQueue> QueueFor(const std::string& root);

  static constexpr int64_t kRemovalDelayNs = 5'000'000'000;

 private:
  bool CreateSender(const std::string& key);  // mutex_ held
  // A sender for the key: created (count 1), revived from its scheduled
  // removal (count 1), or present (count unchanged). mutex_ held.
  enum class Added { kCreated, kRevived, kPresent, kFailed };
  Added AddOrRevive(const std::string& key);
  std::shared_ptr<NotificationSender> FindSender(const std::string& key);  // mutex_ held
  bool Scheduled(const std::string& key, bool cancel);  // mutex_ held
  void JanitorLoop();

  std::shared_ptr<BucketQueue> StartQueue(const std::string& root);  // mutex_ held

  SyncInfoCache* cache_;
  const bool queueWorkers_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<NotificationSender>> senders_;  // guarded by mutex_
  std::map<std::string, int64_t> counts_;                               // guarded by mutex_
  std::deque<std::pair<std::string, int64_t>> removals_;                // guarded by mutex_
  std::unordered_map<std::string, std::shared_ptr<BucketQueue>> queues_;  // guarded by mutex_
  std::thread janitor_;
  std::atomic<bool> stop_{false};
  std::mutex janitorMutex_;
  std::condition_variable janitorWake_;
};

// The monitor's idempotent registration of a watcher (the process's
// monitor, made on demand).
[[nodiscard]] bool EnsureWatcher(const std::string& uri);
