#include "cloud/client/UnreachableBucketCache.h"

#include <time.h>

#include "common/CloudLog.h"

namespace {

int64_t MonotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

UnreachableBucketCache::UnreachableBucketCache(int64_t ttlSeconds, int64_t capacity)
    : ttlSeconds_(ttlSeconds), capacity_(capacity), clock_(MonotonicNs) {}

bool UnreachableBucketCache::IsUnreachable(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  if (clock_() - it->second < ttlSeconds_ * 1000000000) return true;
  Forget(key);
  return false;
}

void UnreachableBucketCache::MarkUnreachable(const std::string& key) {
  Forget(key);
  if (int64_t(entries_.size()) >= capacity_ && !timeIndex_.empty()) {
    auto oldest = timeIndex_.begin();
    entries_.erase(oldest->second);
    timeIndex_.erase(oldest);
  }
  int64_t now = clock_();
  entries_[key] = now;
  timeIndex_.emplace(now, key);
}

void UnreachableBucketCache::Forget(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  RemoveFromTimeIndex(key, it->second);
  entries_.erase(it);
}

void UnreachableBucketCache::RemoveFromTimeIndex(const std::string& key, int64_t t) {
  auto [first, last] = timeIndex_.equal_range(t);
  for (auto it = first; it != last; ++it) {
    if (it->second == key) {
      timeIndex_.erase(it);
      return;
    }
  }
  CloudLogPrintf(LOG_DEBUG,
                 "UnreachableBucketCache: data structure corruption - key not found in time index");
}
