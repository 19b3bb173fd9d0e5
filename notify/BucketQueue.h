// BucketQueue: the outgoing change events of one bucket root between the
// dispatch hub and the senders. It holds each event until the operation
// that made it has completed (by match id, in match-id order, at most 10 s),
// groups completed events by directory and, once per tick of its worker,
// sends each group either one by one to the directory's sender followed a
// tick later by one directory event (0x44) to the bucket root's sender, or,
// for a crowded or busy directory, as one MULTIPLE_CHANGES event to the
// bucket root's sender (at most one per burst interval).
//
// Intake runs on program threads under the queue's mutex and does no
// network work; sends run on the worker, which looks senders up through
// its hub under the hub's mutex, never holding both mutexes. Destruction
// stops and joins the worker.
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
#include <unordered_map>
#include <vector>

#include "metadata/FileSyncEvent.h"

class NotificationsDispatchHub;

class BucketQueue {
 public:
  BucketQueue(std::string bucket, NotificationsDispatchHub* hub);
  ~BucketQueue();
  BucketQueue(const BucketQueue&) = delete;
  BucketQueue& operator=(const BucketQueue&) = delete;

  // Creates the transfer handle and starts the worker (without worker, for
  // tests that drive the ticks themselves with TickForTest).
  void Start(bool worker = true);
  // Stops and joins the worker. With flush, its last pass first sends every
  // event it holds (the process is ending: nothing would send them later).
  void Stop(bool flush = false);

  // The intake of one event for directory dir (within the bucket, "/" for
  // its top level) and file name: held until completed, completed, or put
  // straight into the directory's batch. True when the worker should wake:
  // only when a batch got events. A tick with nothing new would count as a
  // quiet one and end a folder's burst while its creations still wait for
  // their completions.
  [[nodiscard]] bool Intake(const std::string& dir, const std::string& file, const FileSyncEvent& event);
  // Wakes the worker for a tick.
  void Wake();

  [[nodiscard]] const std::string& Bucket() const { return bucket_; }
  // For tests: how many events wait for their completion.
  [[nodiscard]] size_t PendingCount();

  // One tick of the worker, for tests that drive the queue without it.
  void TickForTest() { Tick(false); }

 private:
  struct PendingEvent {
    std::string dir;
    std::string file;
    FileSyncEvent event;
    bool completed = false;
  };
  struct DirectoryBatch {
    uint8_t state = 0;  // 0 idle, 1 sent, 2 burst
    std::vector<FileSyncEvent> events;
    int64_t lastSendNs = 0;
    bool dirty = false;
  };
  struct DelayedDirectoryEvent {
    std::string dir;
    int64_t createdUs = 0;
    int32_t ticksLeft = 0;
  };
  using BatchMap = std::unordered_map<std::string, DirectoryBatch>;

  void WorkerLoop();
  // One pass: graduate, walk the delayed directory events, send the
  // batches. final: everything held goes now.
  void Tick(bool final);
  bool DrainCompleted();   // mutex_ held; true when it moved any
  void GraduateStale(bool all);  // mutex_ held
  void ProcessBatches(BatchMap& batches, bool final);
  void SendFineGrained(const std::string& dir, const std::vector<FileSyncEvent>& events);
  void SendCoarseGrained(const std::string& dir);
  void SendDirectoryModified(const std::string& dir, int64_t createdUs);
  void SendToRoot(const FileSyncEvent& event, const char* what, const std::string& dir);
  // The worker's pass is the last one: the process is ending.
  bool last_ = false;  // worker only

  const std::string bucket_;
  NotificationsDispatchHub* const hub_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool wakeFlag_ = false;       // guarded by mutex_
  bool flushOnStop_ = false;    // guarded by mutex_
  std::atomic<bool> stop_{false};
  CURLM* multi_ = nullptr;      // worker only, once started
  std::map<int64_t, PendingEvent> pending_;  // guarded by mutex_
  BatchMap batches_;                         // guarded by mutex_
  std::vector<DelayedDirectoryEvent> delayed_;  // worker only
};
