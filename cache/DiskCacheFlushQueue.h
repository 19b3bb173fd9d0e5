// DiskCacheFlushQueue: the latest record snapshots of the live disk-cache
// instances, written to the disk cache's store in batches by the thread
// "dc_db_flush_thr" (a pass every 50 ms, at once when more than 32 objects
// wait), so no read or insert waits for the database. Entries are keyed
// by the object's file key text; a newer snapshot replaces a waiting one.
// The thread also writes the process's pending usage records when they
// are due, so no reader or fetch thread waits for a commit.
// One process-wide queue (DiskCacheGlobals.h owns it). Any thread; the
// queue's mutex is never held while a store session is open.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "cache/DiskCacheRecords.h"

// The descriptor of a closed instance's cache file, shared-flocked, kept
// open until the records of that instance are written: until then no
// process may punch or delete the bytes they claim. Closed on destruction.
class DiskCacheHeldFile {
 public:
  DiskCacheHeldFile() = default;
  explicit DiskCacheHeldFile(int fd) : fd_(fd) {}
  ~DiskCacheHeldFile();
  DiskCacheHeldFile(DiskCacheHeldFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DiskCacheHeldFile& operator=(DiskCacheHeldFile&& other) noexcept;
  DiskCacheHeldFile(const DiskCacheHeldFile&) = delete;
  DiskCacheHeldFile& operator=(const DiskCacheHeldFile&) = delete;
  [[nodiscard]] bool Holds() const { return fd_ >= 0; }
  // Gives the descriptor back to the caller, open.
  [[nodiscard]] int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

struct DiskCacheQueuedRecords {
  SpKey128 usageKey;
  DiskCacheCounts usage;
  uint64_t usageBlockSize = kDiskCacheBlockSize;
  SpKey128 regionsKey;
  DiskCacheRegionsSnapshot regions;
  DiskCacheHeldFile file;  // set by EnqueueClosed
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
  // The last records of an instance that closes its file, with the file's
  // descriptor (records.file), which closes once they are committed, or
  // once a newer instance of the object takes them over (it holds the
  // file itself then). False, records untouched, when this process has no
  // running thread to write them: the caller commits them itself.
  [[nodiscard]] bool EnqueueClosed(const std::string& text, DiskCacheQueuedRecords& records);
  // Has the thread write the pending usage records at its next pass; false
  // when this process has no running thread (the caller writes them).
  [[nodiscard]] bool FlushRecordsSoon();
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
  // Writes every waiting entry now, on the calling thread, and waits for
  // a batch the thread is writing.
  void FlushPending();
  [[nodiscard]] size_t WaitingCount();
  // Whether the last Enqueue woke the thread (tests).
  [[nodiscard]] uint64_t WakeCount();

 private:
  void Run();
  // Moves the waiting entries to the in-flight map and writes them;
  // called with `lock` held, returns with it held.
  void WriteBatch(std::unique_lock<std::mutex>& lock);
  // Whether this process runs the thread and it has not been told to stop;
  // mutex_ held.
  [[nodiscard]] bool ThreadRunsHereLocked() const;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable written_;
  std::unordered_map<std::string, DiskCacheQueuedRecords> waiting_;   // guarded by mutex_
  std::unordered_map<std::string, DiskCacheQueuedRecords> inFlight_;  // guarded by mutex_
  bool writing_ = false;                                              // guarded by mutex_
  bool stop_ = false;                                                 // guarded by mutex_
  bool recordsDue_ = false;                                           // guarded by mutex_
  uint64_t wakes_ = 0;                                                // guarded by mutex_
  std::thread thread_;
  // The process the thread runs in: a fork child's copy of the queue has
  // no thread.
  pid_t threadPid_ = 0;  // guarded by mutex_
};
