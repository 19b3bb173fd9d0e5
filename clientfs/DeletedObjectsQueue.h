// RemoteClientFS::DeletedObjectsQueue: the base of the per-cloud queues that
// delete objects in the background. Push files a key for deletion and asks
// the cloud's worker to run; Cancel takes a key back out before something is
// created, renamed or linked at it, or waits for its delete in flight. In
// batch mode (S3) file deletions are grouped per bucket for multi-object
// deletes; otherwise (GCS, Azure) everything goes through one queue.
// Thread-safe: every member is guarded by mutex_. Push calls NoteQueued
// with the mutex held and Schedule after releasing it (a queue may run the
// job on the pushing thread); Cancel calls NoteQueued, IsBeingDeleted and
// WaitForDelete with it released, because the wait polls until another
// thread's delete completes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/CloudUri.h"
#include "clientfs/RemoteClientFS.h"

class RemoteClientFS::DeletedObjectsQueue {
 public:
  enum Mode : int32_t { kSingleQueue = 0, kBatch = 1 };

  DeletedObjectsQueue(RemoteClientFS* owner, Mode mode) : owner_(owner), mode_(mode) {}
  virtual ~DeletedObjectsQueue() = default;
  DeletedObjectsQueue(const DeletedObjectsQueue&) = delete;
  DeletedObjectsQueue& operator=(const DeletedObjectsQueue&) = delete;

  // Deletes what is queued; clears scheduled_ when it is done.
  virtual void RunJob() = 0;
  // Schedules RunJob on the owner's worker; urgent asks for no delay.
  // Called without mutex_ held.
  virtual void Schedule(bool urgent) = 0;
  // Pending count that triggers an immediate run, and the delay otherwise.
  [[nodiscard]] virtual size_t BatchThreshold() { return 100; }
  [[nodiscard]] virtual int BatchDelayMs() { return 50; }
  // Whether a delete of this key is in flight.
  [[nodiscard]] virtual bool IsBeingDeleted(const std::string& uriText) = 0;
  // Marks (queued true) or unmarks the key as pending deletion in the
  // metadata cache.
  virtual void NoteQueued(const std::string& uriText, bool queued, bool second) = 0;
  // Returns when no delete of the key is in flight any more.
  virtual void WaitForDelete(const std::string& uriText) = 0;

  // A directory is queued with a trailing "/".
  void Push(const CLOUDURI& uri, bool isDirectory);
  // scanQueue: look in the pending queue even in batch mode; skipQueue: only
  // wait for deletes in flight (of the key with and without a trailing "/").
  void Cancel(const CLOUDURI& uri, bool scanQueue, bool skipQueue);
  // True when stopped (so that a waiting worker wakes), anything is
  // pending, or a job is still deleting.
  [[nodiscard]] bool HasPendingWork();
  // Queue length plus all bucket groups. Takes no lock: the caller holds
  // mutex_ or accepts a racy answer.
  [[nodiscard]] size_t PendingCount() const;

 protected:
  std::map<std::string, std::vector<CLOUDURI>> bucketGroups_;  // batch mode only
  std::deque<CLOUDURI> pending_;
  int64_t batchStartUs_ = 0;  // 0 requests an immediate run
  int64_t previousPushUs_ = 0;
  int64_t latestPushUs_ = 0;
  std::mutex mutex_;
  bool scheduled_ = false;
  bool stopped_ = false;
  size_t jobsInProgress_ = 0;  // jobs that took entries and have not finished
  RemoteClientFS* owner_;
  Mode mode_;
};
