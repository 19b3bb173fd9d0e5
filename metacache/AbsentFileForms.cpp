/*
 * Both calls only try the mutex, so a lookup never waits here and at worst misses the memo.
 * Expired names leave when they are looked up, or when Note meets a full table.
 */
#include "metacache/AbsentFileForms.h"

#include "common/SharePersist/SpRecord.h"

bool AbsentFileForms::Holds(const std::string& uri) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  const auto found = names_.find(uri);
  if (found == names_.end()) return false;
  if (found->second > NowMs()) return true;
  names_.erase(found);
  return false;
}

void AbsentFileForms::Note(const std::string& uri, uint64_t untilMs) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The check precedes the insert, so noting a held name again can sweep too.
  if (names_.size() >= kLimit) {
    const uint64_t now = NowMs();
    std::erase_if(names_, [now](const auto& entry) { return entry.second <= now; });
    if (names_.size() >= kLimit) names_.clear();
  }
  names_[uri] = untilMs;
}
