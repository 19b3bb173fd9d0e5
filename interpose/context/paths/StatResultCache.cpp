#include "interpose/context/paths/StatResultCache.h"

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

StatCacheResult* StatCacheEntry::Find(int key) {
  for (size_t i = 0; i < inlineUsed_; ++i)
    if (inline_[i].first == key) return &inline_[i].second;
  for (auto& [word, result] : more_)
    if (word == key) return &result;
  return nullptr;
}

void StatCacheEntry::Put(int key, const StatCacheResult& result) {
  if (StatCacheResult* known = Find(key)) {
    *known = result;
  } else if (inlineUsed_ < kInlineResults) {
    inline_[inlineUsed_++] = {key, result};
  } else {
    more_.emplace_back(key, result);
  }
}

bool StatCacheEntry::AnyExpired(int64_t now) const {
  for (size_t i = 0; i < inlineUsed_; ++i)
    if (inline_[i].second.expiresAt < now) return true;
  for (const auto& [word, result] : more_)
    if (result.expiresAt < now) return true;
  return false;
}

int64_t StatCacheEntry::EarliestExpiry() const {
  int64_t earliest = INT64_MAX;
  for (size_t i = 0; i < inlineUsed_; ++i) earliest = std::min(earliest, inline_[i].second.expiresAt);
  for (const auto& [word, result] : more_) earliest = std::min(earliest, result.expiresAt);
  return earliest;
}

int64_t StatResultCache::NowMs() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

StatLookupAnswer StatResultCache::Lookup(const std::string& path, int key, struct stat* record,
                                         int* owner, int64_t now) {
  if (owner) *owner = -1;
  if (now == -1) now = NowMs();
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return {StatLookup::kNoEntry, 0, 0};
  StatCacheEntry& entry = it->second;
  if (const StatCacheResult* result = entry.Find(key)) {
    if (result->expiresAt < now) return {StatLookup::kExpired, 0, 0};
    if (record) *record = entry.record;
    if (owner) *owner = entry.owner;
    return {StatLookup::kHit, result->ret, result->err};
  }
  if (entry.expiresAt >= now) {
    if (record) *record = entry.record;
    if (owner) *owner = entry.owner;
  }
  return {StatLookup::kNoResult, 0, 0};
}

void StatResultCache::PruneLocked(int64_t now) {
  size_t limit = entries_.size() / 2;
  size_t erased = 0;
  int64_t earliestKept = INT64_MAX;
  auto it = entries_.begin();
  for (; it != entries_.end() && erased < limit;) {
    if (it->second.AnyExpired(now)) {
      it = entries_.erase(it);
      ++erased;
    } else {
      earliestKept = std::min(earliestKept, it->second.EarliestExpiry());
      ++it;
    }
  }
  // A walk that stopped at its limit saw only part of what is kept: the
  // bound it had stays.
  if (it == entries_.end()) earliestExpiry_ = earliestKept;
}

void StatResultCache::Insert(const std::string& path, int key, int ret, const struct stat& record,
                             int owner, int64_t now, int64_t lifetime) {
  int err = errno;
  std::lock_guard<std::mutex> guard(mutex_);
  if (entries_.size() > kStatCachePruneAbove && now - lastPrune_ >= kStatCachePruneIntervalMs) {
    lastPrune_ = now;
    if (earliestExpiry_ < now) PruneLocked(now);
  }
  auto [it, created] = entries_.try_emplace(path);
  StatCacheEntry& entry = it->second;
  if (created) entry.expiresAt = now + lifetime;
  entry.record = record;
  entry.owner = owner;
  entry.Put(key, StatCacheResult{ret, err, now + lifetime});
  earliestExpiry_ = std::min(earliestExpiry_, now + lifetime);
}

void StatResultCache::Forget(const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  entries_.erase(path);
}

size_t StatResultCache::Size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return entries_.size();
}
