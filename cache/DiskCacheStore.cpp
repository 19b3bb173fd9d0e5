// The record operations of DiskCache: pending usage records (one per key,
// the newest wins, written at most once a second across the process) and
// direct puts, reads and erases, each in its own session.
#include <pthread.h>

#include <chrono>
#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "cache/DiskCache.h"
#include "cache/DiskCacheDb.h"
#include "cache/DiskCacheFlushQueue.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SharePersist.h"

namespace {

struct KeyHash {
  size_t operator()(const SpKey128& key) const { return key.first ^ (key.second << 1); }
};
struct KeyEqual {
  bool operator()(const SpKey128& a, const SpKey128& b) const { return SpKey128Equal(a, b); }
};

struct PendingRecords {
  std::shared_mutex mutex;
  std::unordered_map<SpKey128, DiskCacheRecordBytes, KeyHash, KeyEqual> records;  // guarded by mutex
  int64_t lastFlushNs = 0;                                                        // guarded by mutex
};

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

PendingRecords* g_pending = nullptr;

// A thread that held the mutex at a fork is gone in the child: the child's
// copy starts unlocked (the records themselves are whole: every change is
// made under the mutex).
void PendingInChild() {
  if (g_pending) new (&g_pending->mutex) std::shared_mutex;
}

PendingRecords& Pending() {
  static PendingRecords* pending = [] {
    auto* p = new PendingRecords;  // never destroyed: exit-time instances still queue
    p->lastFlushNs = SteadyNs();
    g_pending = p;
    (void)pthread_atfork(nullptr, nullptr, PendingInChild);
    return p;
  }();
  return *pending;
}

WriteSession BeginWrite(const char* reason) {
  SharePersist* store = DiskCacheDbInst::Inst();
  return store ? store->BeginWriteSession(1, reason) : WriteSession();
}

}  // namespace

void DiskCache::QueueRecordForFlush(const SpKey128& key, DiskCacheRecordBytes record) {
  PendingRecords& p = Pending();
  {
    std::unique_lock<std::shared_mutex> lock(p.mutex);
    p.records[key] = std::move(record);
    int64_t now = SteadyNs();
    if (now - p.lastFlushNs < 1000000000) return;
    p.lastFlushNs = now;
  }
  // A commit may wait long for the disk (behind the cache files' own
  // bytes): the flush thread takes it, never the inserting thread.
  DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst();
  if (queue && queue->FlushRecordsSoon()) return;
  FlushAllRecords();
}

void DiskCache::FlushAllRecords() {
  PendingRecords& p = Pending();
  // Nothing queued, no write: the exit of every process that touched a
  // cloud path flushes twice, and most read nothing through the disk
  // cache, whose store a write session would open for an empty commit.
  // A record queued after this look is one a flush a moment earlier would
  // have missed too; its own queueing or the next flush writes it.
  {
    std::shared_lock<std::shared_mutex> lock(p.mutex);
    if (p.records.empty()) return;
  }
  WriteSession session = BeginWrite("DiskCache::FlushAllRecords");
  std::unique_lock<std::shared_mutex> lock(p.mutex);
  if (p.records.empty()) return;
  for (const auto& [key, record] : p.records) (void)session.Put(key, RecordBase(record));  // failures are the store's to report
  CloudLogPrintf(LOG_DEBUG, "[DC] flushed %llu records to db", static_cast<unsigned long long>(p.records.size()));
  p.records.clear();
}

std::optional<DiskCacheCounts> DiskCache::GetUsageRecord(const SpKey128& key) {
  PendingRecords& p = Pending();
  bool pending;
  {
    std::shared_lock<std::shared_mutex> lock(p.mutex);
    pending = p.records.count(key) != 0;
  }
  if (pending) FlushAllRecords();
  SharePersist* store = DiskCacheDbInst::Inst();
  if (!store) return std::nullopt;
  SpRecordRef ref = store->GetRecord(key);
  return DecodeUsageRecord(ref.record);
}

std::optional<std::pair<DiskCacheCounts, uint32_t>> DiskCache::GetUsageRecordAndState(const SpKey128& key) {
  if (!GetUsageRecord(key)) return std::nullopt;  // writes a pending record of the key first
  SharePersist* store = DiskCacheDbInst::Inst();
  if (!store) return std::nullopt;
  SpRecordRef ref = store->GetRecord(key);
  std::optional<DiskCacheCounts> counts = DecodeUsageRecord(ref.record);
  if (!counts) return std::nullopt;
  return std::make_pair(std::move(*counts), DecodeUsageState(ref.record));
}

bool DiskCache::EraseUsageRecord(const SpKey128& key) {
  PendingRecords& p = Pending();
  WriteSession session = BeginWrite("DiskCache::Erase");
  std::unique_lock<std::shared_mutex> lock(p.mutex);
  p.records.erase(key);
  return session.Erase(key);
}

bool DiskCache::StageUsageRecord(WriteSession& session, const SpKey128& key, DiskCacheRecordBytes record) {
  PendingRecords& p = Pending();
  std::unique_lock<std::shared_mutex> lock(p.mutex);
  DiskCacheRecordBytes& kept = p.records[key];
  kept = std::move(record);
  return session.Put(key, RecordBase(kept));
}

std::optional<DiskCacheRegionsSnapshot> DiskCache::ReadRegionsRecord(const SpKey128& key) {
  SharePersist* store = DiskCacheDbInst::Inst();
  if (!store) return std::nullopt;
  SpRecordRef ref = store->GetRecord(key);
  return DecodeRegionsRecord(ref.record);
}

bool DiskCache::PutRecord(const SpKey128& key, const DiskCacheRecordBytes& record) {
  WriteSession session = BeginWrite("DiskCache::PutRecord");
  return session.Put(key, RecordBase(record));
}

bool DiskCache::Erase(const SpKey128& key) {
  WriteSession session = BeginWrite("DiskCache::Erase");
  return session.Erase(key);
}

bool DiskCache::EraseRecordIfPresent(const SpKey128& key) {
  if (!GetUsageRecord(key)) return false;
  return EraseUsageRecord(key);
}
