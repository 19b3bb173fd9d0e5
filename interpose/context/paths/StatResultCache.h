// StatResultCache: per-path stat records and permission decisions of cloud
// paths, with expiry. The permission walk is the only writer (Insert); the
// stat back end reads the same entries as a short-lived stat cache (key
// kStatResolveOnly); attribute changes and removals Forget a path. One per
// context. Every call takes the cache's mutex for its whole run (the record
// copy included) and calls nothing outside; safe on any thread.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Above this many entries an Insert may prune, at most once per
// kPruneIntervalMs and at most half the entries per run.
inline constexpr size_t kStatCachePruneAbove = 9999;
inline constexpr int64_t kStatCachePruneIntervalMs = 1000;

struct StatCacheResult {
  int ret = 0;
  int err = 0;  // errno when the result was stored
  int64_t expiresAt = 0;
};

struct StatCacheEntry {
  int owner = -1;
  int64_t expiresAt = 0;  // of the entry itself; set once, at creation
  struct stat record {};

  [[nodiscard]] StatCacheResult* Find(int key);
  // Stores result under key, replacing what the key held.
  void Put(int key, const StatCacheResult& result);
  // Whether some result expired before now.
  [[nodiscard]] bool AnyExpired(int64_t now) const;
  // When its first result expires (INT64_MAX with none).
  [[nodiscard]] int64_t EarliestExpiry() const;

 private:
  // By access word. A path sees few words (a stat's, an open's), so a
  // short list searched in order, its first words kept in the entry
  // itself: a map, and then a vector, cost allocations on every entry a
  // listing's stats made.
  static constexpr size_t kInlineResults = 2;
  std::array<std::pair<int, StatCacheResult>, kInlineResults> inline_{};
  size_t inlineUsed_ = 0;
  std::vector<std::pair<int, StatCacheResult>> more_;
};

enum class StatLookup : int {
  kNoEntry = 1,
  kNoResult = 2,  // no result for the key; record copied while the entry lives
  kExpired = 3,   // the key's result expired; nothing copied
  kHit = 0,       // live result: record, owner and (ret, err) copied
};

struct [[nodiscard]] StatLookupAnswer {
  StatLookup status = StatLookup::kNoEntry;
  int ret = 0;
  int err = 0;
};

class StatResultCache {
 public:
  // System clock in milliseconds.
  [[nodiscard]] static int64_t NowMs();

  // *owner is set to -1 first, then to the entry's owner whenever the
  // record is copied. now -1 means the current time.
  StatLookupAnswer Lookup(const std::string& path, int key, struct stat* record, int* owner,
                          int64_t now = -1);
  // Stores record and owner in the path's entry (creating it with
  // now + lifetime) and (ret, errno, now + lifetime) under key.
  void Insert(const std::string& path, int key, int ret, const struct stat& record, int owner,
              int64_t now, int64_t lifetime);
  void Forget(const std::string& path);

  [[nodiscard]] size_t Size();

 private:
  void PruneLocked(int64_t now);

  std::mutex mutex_;
  int64_t lastPrune_ = 0;  // guarded by mutex_
  // No result expires before this (a lower bound): while it lies ahead a
  // prune would erase nothing, and its walk over thousands of entries is
  // skipped. Guarded by mutex_.
  int64_t earliestExpiry_ = INT64_MAX;
  std::unordered_map<std::string, StatCacheEntry> entries_;  // guarded by mutex_
};
