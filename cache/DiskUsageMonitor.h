// DiskUsageMonitor: keeps the disk cache folder within DISK_CACHE_SZL
// bytes. Every cycle (5 s) its thread "dc_usage_calc" estimates what the
// cache holds from this process's live instances and the usage records of
// the other files, and while the estimate is above the limit frees the
// least-accessed chunk first: a live instance's chunk is punched out, a
// file nobody has open is deleted whole. Pinned and in-progress data (of
// any process: the usage record carries the state) is never touched, and
// a file another instance holds open is trimmed by its owner only.
// Files named like cache files that no record knows are deleted once
// untouched for 10 minutes; other names are left with a WARNING.
// One per process (DiskCacheGlobals.h); only its own thread works.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/SharePersist/SpRecord.h"

// The key a cache file name (32 hexadecimal digits, the key's second half
// first) stands for, or the reason it is not one.
struct ParsedCacheFileName {
  std::optional<SpKey128> key;
  std::string error;
};
[[nodiscard]] ParsedCacheFileName ParseCacheFileName(const std::string& name);

// DISK_CACHE_SZL's leading decimal digits; warn: one WARNING when digits
// are followed by other text ("2G" is 2 bytes).
[[nodiscard]] uint64_t ParseDiskCacheLimit(const char* text, bool warn);

// Periods that tests shorten; the defaults are the product's.
struct DiskUsageTiming {
  std::chrono::milliseconds cycle{5000};
  std::chrono::seconds untrackedGrace{600};
};

class DiskUsageMonitor {
 public:
  using Timing = DiskUsageTiming;

  // limit 0: no thread. folder: the cache folder (TAVO_DISK_CACHE).
  DiskUsageMonitor(uint64_t limit, std::string folder, Timing timing = Timing());
  ~DiskUsageMonitor();
  DiskUsageMonitor(const DiskUsageMonitor&) = delete;
  DiskUsageMonitor& operator=(const DiskUsageMonitor&) = delete;

  // One cycle on the calling thread (tests); the estimate it ended with.
  uint64_t RunCycle();
  [[nodiscard]] uint64_t LastEstimate() const { return lastEstimate_.load(); }

 private:
  struct Candidate {
    SpKey128 key;
    uint64_t chunk;
    uint64_t count;
  };
  struct Cycle;

  void Run();
  void CollectLiveInstances(Cycle& cycle);
  void ScanCacheFolder(Cycle& cycle);
  void EvictToLimit(Cycle& cycle);
  // Deletes the file of key under an exclusive flock; its size, or none
  // when it was not deleted (missing, or held open by an instance).
  std::optional<uint64_t> DeleteUnheldFile(const std::string& name);

  const uint64_t limit_;
  const std::string folder_;
  const Timing timing_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<uint64_t> lastEstimate_{0};
  std::thread thread_;
};

void CreateDiskUsageMonitor();
void DestroyDiskUsageMonitor();
