// UnreachableBucketCache: the client keys whose client just failed
// verification, so that a lookup of such a bucket sends nothing for a
// while. A mark holds ttlSeconds; at most `capacity` keys are kept, the
// oldest mark giving way first. No lock of its own: it is used only under
// its manager's write lock. The clock is the monotonic one unless a test
// puts its own in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

class UnreachableBucketCache {
 public:
  using Clock = std::function<int64_t()>;  // nanoseconds

  UnreachableBucketCache(int64_t ttlSeconds = 60, int64_t capacity = 1000);

  // True while the key's mark is younger than the time-to-live; an expired
  // mark is dropped.
  [[nodiscard]] bool IsUnreachable(const std::string& key);
  // Marks the key now; a key marked before moves to the newest place.
  void MarkUnreachable(const std::string& key);
  // Forgets the key's mark, if it has one.
  void Forget(const std::string& key);
  // Drops the time-index element of key at time t; logs when there is none.
  void RemoveFromTimeIndex(const std::string& key, int64_t t);

  [[nodiscard]] size_t size() const { return entries_.size(); }
  void SetClock(Clock clock) { clock_ = std::move(clock); }

 private:
  int64_t ttlSeconds_;
  int64_t capacity_;
  std::unordered_map<std::string, int64_t> entries_;  // key -> mark time
  std::multimap<int64_t, std::string> timeIndex_;     // the same marks, oldest first
  Clock clock_;
};
