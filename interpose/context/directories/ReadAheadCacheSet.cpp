/*
 * Keeps read-ahead caches by directory handle, plus one thread pool made on first demand, all
 * under a single mutex; callers get shared pointers, so what they hold outlives Clear.
 */
#include "interpose/context/directories/ReadAheadCacheSet.h"

#include "common/ThreadPool.h"

void CreateGeneralPool(std::shared_ptr<ThreadPool>& pool, int threads) {
  pool = std::make_shared<ThreadPool>("gen_int_cch", threads, 1);
}

ReadAheadCacheSet::ReadAheadCacheSet(AggregateClientFS* aggregate, SelectClientFSImpl* selector)
    : aggregate_(aggregate), selector_(selector), created_(std::chrono::system_clock::now()) {
  caches_.max_load_factor(1.0f);
}

ReadAheadCacheSet::~ReadAheadCacheSet() { Clear(); }

// The check and the creation share one lock, so concurrent callers get the same pool. After Clear
// the next call makes a new one.
std::shared_ptr<ThreadPool> ReadAheadCacheSet::EnsureGeneralPool() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!pool_) CreateGeneralPool(pool_, 200);
  return pool_;
}

void ReadAheadCacheSet::Clear() {
  std::shared_ptr<ThreadPool> pool;
  std::unordered_map<int64_t, std::shared_ptr<ReadAheadObjLevelCache>> caches;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    pool.swap(pool_);
    caches.swap(caches_);
  }
  // Released outside the mutex: a pool's destructor joins its workers,
  // which may themselves be waiting to store into this set.
}

std::shared_ptr<ReadAheadObjLevelCache> ReadAheadCacheSet::Find(int64_t dirHandle) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = caches_.find(dirHandle);
  return it == caches_.end() ? nullptr : it->second;
}

// A second store for a handle replaces the first cache; a caller that already got the old one from
// Find keeps it alive.
void ReadAheadCacheSet::Store(int64_t dirHandle, std::shared_ptr<ReadAheadObjLevelCache> cache) {
  std::lock_guard<std::mutex> guard(mutex_);
  caches_[dirHandle] = std::move(cache);
}

bool ReadAheadCacheSet::HasPool() {
  std::lock_guard<std::mutex> guard(mutex_);
  return pool_ != nullptr;
}

size_t ReadAheadCacheSet::Size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return caches_.size();
}
