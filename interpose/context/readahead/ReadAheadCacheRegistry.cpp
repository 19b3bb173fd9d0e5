/*
 * Hands out one shared cache per caller id, creating it on demand. Each call first prunes old
 * caches, then looks up or makes the caller's, all under one lock.
 */
#include "interpose/context/readahead/ReadAheadCacheRegistry.h"

#include <chrono>

ReadAheadCacheRegistry::ReadAheadCacheRegistry(ReadAheadSource* source, int64_t createdUs)
    : source_(source), created_(createdUs) {}

int64_t ReadAheadCacheRegistry::NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<ReadAheadObjLevelCache> ReadAheadCacheRegistry::GetOrCreate(int32_t callerId, int64_t nowUs) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Pruning comes before the lookup, as it may erase map elements and the slot reference must stay
  // valid.
  ReadAheadHistoryPrune(registrations_, caches_, created_, nowUs);
  std::shared_ptr<ReadAheadObjLevelCache>& slot = caches_[callerId];
  if (!slot) {
    slot = std::make_shared<ReadAheadObjLevelCache>(source_, callerId);
    // Recorded only on creation, so reuse does not renew a cache's age.
    registrations_.push_back({nowUs, callerId});
  }
  return slot;
}

size_t ReadAheadCacheRegistry::Size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return caches_.size();
}
