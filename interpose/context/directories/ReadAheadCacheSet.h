// ReadAheadCacheSet: the context's read-ahead state for directory scans,
// present while the fileprefetch setting is on. It owns the shared general
// thread pool ("gen_int_cch", made on first need) and the per-directory
// read-ahead caches (keyed by directory handle number; the caches are the
// cache tiers' objects). `mutex_` guards the pool reference and the map.
// Any thread; Clear and destruction release every reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

class AggregateClientFS;
class SelectClientFSImpl;
class ThreadPool;
class ReadAheadObjLevelCache;

// Replaces what `pool` holds by a new pool "gen_int_cch" with `threads` as
// its maximum and one initial worker; the old pool is released.
void CreateGeneralPool(std::shared_ptr<ThreadPool>& pool, int threads);

class ReadAheadCacheSet {
 public:
  ReadAheadCacheSet(AggregateClientFS* aggregate, SelectClientFSImpl* selector);
  ~ReadAheadCacheSet();

  // The general pool, made with 200 threads when the set has none.
  std::shared_ptr<ThreadPool> EnsureGeneralPool();
  void Clear();

  [[nodiscard]] std::shared_ptr<ReadAheadObjLevelCache> Find(int64_t dirHandle);
  void Store(int64_t dirHandle, std::shared_ptr<ReadAheadObjLevelCache> cache);
  [[nodiscard]] bool HasPool();
  [[nodiscard]] size_t Size();
  [[nodiscard]] std::chrono::system_clock::time_point Created() const { return created_; }

 private:
  AggregateClientFS* aggregate_;
  SelectClientFSImpl* selector_;
  std::shared_ptr<ThreadPool> pool_;
  std::unordered_map<int64_t, std::shared_ptr<ReadAheadObjLevelCache>> caches_;
  std::chrono::system_clock::time_point created_;
  std::mutex mutex_;
};
