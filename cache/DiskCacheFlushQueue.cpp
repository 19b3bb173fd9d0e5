#include "cache/DiskCacheFlushQueue.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "cache/DiskCache.h"
#include "cache/DiskCacheDb.h"
#include "common/NamedThread.h"
#include "common/SharePersist/SharePersist.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"

DiskCacheHeldFile::~DiskCacheHeldFile() {
  if (fd_ >= 0) real_close(fd_);
}

DiskCacheHeldFile& DiskCacheHeldFile::operator=(DiskCacheHeldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) real_close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

DiskCacheFlushQueue::~DiskCacheFlushQueue() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DiskCacheFlushQueue::StartThread() {
  if (thread_.joinable()) return;
  thread_ = StartNamedThread("dc_db_flush_thr", [this] { Run(); });
  std::lock_guard<std::mutex> lock(mutex_);
  threadPid_ = getpid();
}

void DiskCacheFlushQueue::Enqueue(const std::string& text, DiskCacheQueuedRecords records) {
  std::lock_guard<std::mutex> lock(mutex_);
  DiskCacheQueuedRecords& entry = waiting_[text];
  // A closed instance's file stays held until a newer snapshot is written.
  if (!records.file.Holds()) records.file = std::move(entry.file);
  entry = std::move(records);
  if (waiting_.size() > kWakeThreshold) {
    ++wakes_;
    wake_.notify_one();
  }
}

bool DiskCacheFlushQueue::ThreadRunsHereLocked() const { return threadPid_ == getpid() && !stop_; }

bool DiskCacheFlushQueue::EnqueueClosed(const std::string& text, DiskCacheQueuedRecords& records) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ThreadRunsHereLocked()) return false;
  }
  Enqueue(text, std::move(records));
  return true;
}

bool DiskCacheFlushQueue::FlushRecordsSoon() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!ThreadRunsHereLocked()) return false;
  recordsDue_ = true;
  wake_.notify_one();
  return true;
}

int DiskCacheFlushQueue::TakeQueued(const std::string& text, DiskCacheRegionsSnapshot* regions) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = waiting_.find(text); it != waiting_.end()) {
    *regions = std::move(it->second.regions);
    waiting_.erase(it);
    return 1;
  }
  if (auto it = inFlight_.find(text); it != inFlight_.end()) {
    *regions = it->second.regions;
    return 2;
  }
  return 0;
}

bool DiskCacheFlushQueue::FindState(const SpKey128& key, DiskCacheRegionsSnapshot* regions) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto* table : {&waiting_, &inFlight_})
    for (const auto& [text, entry] : *table)
      if (SpKey128Equal(entry.regionsKey, key)) {
        *regions = entry.regions;
        return true;
      }
  return false;
}

bool DiskCacheFlushQueue::IsQueued(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.count(text) != 0 || inFlight_.count(text) != 0;
}

void DiskCacheFlushQueue::Retire(const std::string& text) {
  std::unique_lock<std::mutex> lock(mutex_);
  waiting_.erase(text);
  written_.wait(lock, [&] { return !writing_ || inFlight_.count(text) == 0; });
}

void DiskCacheFlushQueue::FlushPending() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!waiting_.empty()) WriteBatch(lock);
  // The thread's batch too; a fork child's copy may say a batch is being
  // written, by a thread it does not have (its parent writes that batch).
  if (threadPid_ == getpid()) written_.wait(lock, [&] { return !writing_; });
}

size_t DiskCacheFlushQueue::WaitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiting_.size();
}

uint64_t DiskCacheFlushQueue::WakeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return wakes_;
}

void DiskCacheFlushQueue::WriteBatch(std::unique_lock<std::mutex>& lock) {
  // One batch at a time: the in-flight map is read unlocked while written.
  written_.wait(lock, [&] { return !writing_; });
  if (waiting_.empty()) return;
  inFlight_.swap(waiting_);
  writing_ = true;
  lock.unlock();
  tavo::SyncPoint("DiskCacheFlushQueue::WriteBatch");
  if (SharePersist* store = DiskCacheDbInst::Inst()) {
    WriteSession session = store->BeginWriteSession(1, "DiskCache::PutRecord()");
    for (auto& [text, entry] : inFlight_) {
      DiskCacheRecordBytes regions = BuildRegionsRecord(entry.regions);
      (void)session.Put(entry.regionsKey, RecordBase(regions));  // a failed put is the store's to report
      (void)DiskCache::StageUsageRecord(session, entry.usageKey,
                                        BuildUsageRecord(entry.usage, entry.usageBlockSize, entry.regions.state));
    }
    session.Finish();
  }
  lock.lock();
  inFlight_.clear();
  writing_ = false;
  written_.notify_all();
}

void DiskCacheFlushQueue::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !waiting_.empty() || recordsDue_ || stop_; });
    while (!waiting_.empty()) WriteBatch(lock);
    if (recordsDue_) {
      recordsDue_ = false;
      lock.unlock();
      DiskCache::FlushAllRecords();
      lock.lock();
    }
    if (stop_) return;
  }
}
