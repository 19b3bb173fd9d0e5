/*
 * Decides whether a directory may be refreshed in the background and carries a granted refresh to
 * its end. ShouldRefresh sets the refreshing mark, Enqueue hands the directory and its `wanted`
 * flag to the pool, and RunRefresh calls ApplyListing on a worker and ends in MarkRefreshed, which
 * clears the mark. ShouldRefresh has to come first, since Enqueue ignores a directory that has no
 * remembered Stat. A refresh that ends without `done` set puts its directory on the cancelled
 * list, against which later requests are checked.
 */
#include "metacache/DirectoryUsageTracker.h"

#include <algorithm>
#include <chrono>

#include "common/CloudLog.h"

namespace {

int64_t MonotonicMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// "a/b/" -> "a/"; the parent of a directory path, in directory form.
std::string ParentDirectory(const std::string& directory) {
  std::string parent = directory.substr(0, directory.size() - 1);
  const size_t slash = parent.rfind('/');
  // With no slash left, "a/" yields "/", a path that ShouldRefresh refuses before it could mark it
  // as refreshing.
  parent.resize(slash == std::string::npos ? 0 : slash);
  return parent + "/";
}

}  // namespace

using Tracker = CommonCacheMetadataHybrid::DirectoryUsageTracker;

Tracker::DirectoryUsageTracker() = default;

Tracker::~DirectoryUsageTracker() {
  // Set before the lock is taken: ShouldRefresh and Enqueue test it under that lock, so nothing
  // more is granted or queued once the block below has run.
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_.ForEach([](const std::string&, Stat& stat) { *stat.wanted = false; });
  }
  // A running refresh sees its flag, reports the cancellation and marks the
  // directory before the join returns; queued refreshes never start.
  pool_.Stop(true);
}

bool Tracker::IsCancelled(const std::string& directory) const {
  return std::find(cancelled_.begin(), cancelled_.end(), directory) != cancelled_.end();
}

bool Tracker::ShouldRefresh(const std::string& directory) {
  if (directory.empty() || directory == "/") return false;
  std::lock_guard<std::mutex> lock(cacheMutex_);
  Stat stat;
  if (const Stat* known = cache_.Get(directory)) {
    stat = *known;
  } else {
    stat.lastMs = MonotonicMs();
  }
  if (stat.refreshing || stopping_) return false;
  // Looks one level up: "a/b/c/" is refused while "a/b/" is refreshing, but not because of a
  // refresh of "a/".
  if (const Stat* parent = cache_.Get(ParentDirectory(directory)); parent && parent->refreshing) return false;
  if (IsCancelled(directory)) {
    ++stat.count;
    cache_.Insert(directory, stat);
    return false;
  }
  stat.refreshing = true;
  stat.lastMs = MonotonicMs();
  cache_.Insert(directory, stat);
  return true;
}

void Tracker::Enqueue(const std::string& directory, const std::shared_ptr<CloudClient>& client,
                      CommonCacheMetadataHybrid* cache, uint64_t transId, bool longExpiry) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  Stat* stat = cache_.Get(directory);
  if (!stat || stopping_) return;
  try {
    (void)pool_.enqueueWithStartTime(ThreadPool::TimePoint{}, [this, directory, client, cache, transId, longExpiry,
                                                               wanted = stat->wanted] {
      RunRefresh(directory, client, cache, transId, longExpiry, wanted);
    });
  } catch (const std::exception& e) {
    // The pool is stopping or cannot start a thread: the refresh is only
    // an optimisation, so the request is dropped.
    CloudLogPrintf(LOG_DEBUG, "Refreshing cache not queued for %s: %s", directory.c_str(), e.what());
  }
}

void Tracker::RunRefresh(const std::string& directory, const std::shared_ptr<CloudClient>& client,
                         CommonCacheMetadataHybrid* cache, uint64_t transId, bool longExpiry,
                         const std::shared_ptr<std::atomic<bool>>& wanted) {
  CloudLogPrintf(LOG_TRACE, "Refreshing cache for %s", directory.c_str());
  // Stays false when ApplyListing is skipped, or throws before setting it. GSCachedMetadata sets
  // it even after a failed listing, so such a failure does not put the directory on the cancelled
  // list.
  std::atomic<bool> done{false};
  try {
    // A task a worker took from the queue while the tracker was being
    // destroyed counts as dropped.
    if (!stopping_) cache->ApplyListing(client, directory, wanted, done, transId, longExpiry);
  } catch (const std::exception& e) {
    CloudLogPrintf(LOG_ERROR, "Refreshing cache failed for %s: %s", directory.c_str(), e.what());
  }
  if (!done) {
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      cancelled_.push_back(directory);
      if (cancelled_.size() > kCancelledKept) cancelled_.pop_front();
    }
    CloudLogPrintf(LOG_TRACE, "Refreshing cache canceled for %s", directory.c_str());
  } else {
    CloudLogPrintf(LOG_TRACE, "Refreshing cache completed for %s", directory.c_str());
  }
  // Comes after the push to cancelled_: were the refreshing mark cleared first, ShouldRefresh
  // could grant the directory again in between.
  MarkRefreshed(directory);
}

// Stores a whole new Stat, so the directory also gets a new `wanted` flag, set to true, for its
// next refresh.
void Tracker::MarkRefreshed(const std::string& directory) {
  Stat stat;
  stat.count = 0;
  stat.lastMs = MonotonicMs();
  std::lock_guard<std::mutex> lock(cacheMutex_);
  cache_.Insert(directory, stat);
}

std::optional<Tracker::Stat> Tracker::Peek(const std::string& directory) {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  const Stat* stat = cache_.Peek(directory);
  return stat ? std::optional<Stat>(*stat) : std::nullopt;
}

size_t Tracker::RememberedCount() {
  std::lock_guard<std::mutex> lock(cacheMutex_);
  return cache_.Size();
}
