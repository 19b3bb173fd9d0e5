// DiskCacheFlushQueue: the latest record snapshots of the live disk-cache
// instances, written to the disk cache's store in batches by the thread
// "dc_db_flush_thr" (a pass every 50 ms, at once when more than 32 objects
// wait), so no read or insert waits for the database. Entries are keyed
// by the object's file key text; a newer snapshot replaces a waiting one.
// One process-wide queue (DiskCacheGlobals.h owns it). Any thread; the
// queue's mutex is never held while a store session is open.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "cache/DiskCacheRecords.h"

struct DiskCacheQueuedRecords {
  SpKey128 usageKey;
  DiskCacheCounts usage;
  uint64_t usageBlockSize = kDiskCacheBlockSize;
  SpKey128 regionsKey;
  DiskCacheRegionsSnapshot regions;
};

class DiskCacheFlushQueue {
 public:
  static constexpr size_t kWakeThreshold = 32;

  DiskCacheFlushQueue() = default;
  // Stops the thread after it has written every entry still waiting.
  ~DiskCacheFlushQueue();
  DiskCacheFlushQueue(const DiskCacheFlushQueue&) = delete;
  DiskCacheFlushQueue& operator=(const DiskCacheFlushQueue&) = delete;

  // The process's queue; null before the globals exist and after teardown.
  [[nodiscard]] static DiskCacheFlushQueue* Inst();

  void StartThread();
  void Enqueue(const std::string& text, DiskCacheQueuedRecords records);
  // 0: nothing queued for text; 1: a waiting entry, taken out (its records
  // are not written); 2: an entry being written now, left there. For 1 and
  // 2 *regions gets its regions snapshot.
  [[nodiscard]] int TakeQueued(const std::string& text, DiskCacheRegionsSnapshot* regions);
  // The snapshot of a queued entry (waiting first, then in flight) whose
  // regions key is key.
  [[nodiscard]] bool FindState(const SpKey128& key, DiskCacheRegionsSnapshot* regions);
  // Whether records of text wait or are being written.
  [[nodiscard]] bool IsQueued(const std::string& text);
  // Drops the waiting entry of text and waits for a batch being written to
  // end, so a record put right after cannot be overwritten by an older
  // snapshot of the same object.
  void Retire(const std::string& text);
  // Writes every waiting entry now, on the calling thread.
  void FlushPending();
  [[nodiscard]] size_t WaitingCount();
  // Whether the last Enqueue woke the thread (tests).
  [[nodiscard]] uint64_t WakeCount();

 private:
  void Run();
  // Moves the waiting entries to the in-flight map and writes them;
  // called with `lock` held, returns with it held.
  void WriteBatch(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::unordered_map<std::string, DiskCacheQueuedRecords> waiting_;   // guarded by mutex_
  std::unordered_map<std::string, DiskCacheQueuedRecords> inFlight_;  // guarded by mutex_
  bool writing_ = false;                                              // guarded by mutex_
  bool stop_ = false;                                                 // guarded by mutex_
  uint64_t wakes_ = 0;                                                // guarded by mutex_
  std::thread thread_;
};
