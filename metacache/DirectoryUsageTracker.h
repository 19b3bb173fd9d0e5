// DirectoryUsageTracker: which recently used directories get their tree
// refreshed in the background, and the "dir_tracker" pool (at most 10
// threads) that runs those refreshes. One refresh per directory at a time,
// none for a child of a directory being refreshed, none ever again for a
// directory whose refresh was cancelled (among the last 1000).
//
// Program threads call ShouldRefresh and Enqueue; the refresh tasks run the
// cache's ApplyListing and then MarkRefreshed. cacheMutex_ guards the
// remembered directories and the cancelled list and is never held while a
// refresh runs. The destructor stops running refreshes (their `wanted` flag
// goes false), drops queued ones and joins the pool; the cache must outlive
// the tracker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/ThreadPool.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metacache/LruCache.h"

class CommonCacheMetadataHybrid::DirectoryUsageTracker {
 public:
  static constexpr size_t kRememberedDirs = 50;
  static constexpr size_t kElasticity = 1000;
  static constexpr size_t kCancelledKept = 1000;
  static constexpr int kPoolThreads = 10;

  struct Stat {
    int32_t count = 1;  // 0 after a refresh; grows while a cancelled directory is refused
    int64_t lastMs = 0;  // monotonic ms of the last grant or refresh
    bool refreshing = false;
    std::shared_ptr<std::atomic<bool>> wanted = std::make_shared<std::atomic<bool>>(true);
  };

  DirectoryUsageTracker();
  DirectoryUsageTracker(const DirectoryUsageTracker&) = delete;
  DirectoryUsageTracker& operator=(const DirectoryUsageTracker&) = delete;
  ~DirectoryUsageTracker();

  // May the directory (a path ending in "/") be refreshed now; a grant
  // marks it refreshing. Every call teaches the tracker the directory.
  bool ShouldRefresh(const std::string& directory);
  // Queues a refresh of a directory the tracker knows, granted or not.
  void Enqueue(const std::string& directory, const std::shared_ptr<CloudClient>& client,
               CommonCacheMetadataHybrid* cache, uint64_t transId, bool longExpiry);
  void MarkRefreshed(const std::string& directory);

  // For tests and diagnostics: a remembered directory's state, and counts.
  [[nodiscard]] std::optional<Stat> Peek(const std::string& directory);
  [[nodiscard]] size_t RememberedCount();

 private:
  void RunRefresh(const std::string& directory, const std::shared_ptr<CloudClient>& client,
                  CommonCacheMetadataHybrid* cache, uint64_t transId, bool longExpiry,
                  const std::shared_ptr<std::atomic<bool>>& wanted);
  [[nodiscard]] bool IsCancelled(const std::string& directory) const;

  std::mutex cacheMutex_;
  LruCache<std::string, Stat> cache_{kRememberedDirs, kElasticity};  // guarded by cacheMutex_
  std::deque<std::string> cancelled_;                                // guarded by cacheMutex_
  std::atomic<bool> stopping_{false};
  ThreadPool pool_{"dir_tracker", kPoolThreads};
};
