#include "cache/DiskCacheRegionMap.h"

#include <iterator>

std::string IntervalText(const interval_t& interval) {
  return "interval_t{" + std::to_string(interval.start) + ", " + std::to_string(interval.end) + ", " +
         (interval.flag ? "1" : "0") + "}";
}

bool DiskCacheRegionMap::Insert(const interval_t& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (a.end < a.start || byStart_.count(a.start)) return false;
  auto next = byStart_.lower_bound(a.start);
  if (next != byStart_.end() && next->second->start <= a.end) return false;
  if (next != byStart_.begin() && std::prev(next)->second->end >= a.start) return false;
  list_.push_back(a);
  byStart_.emplace(a.start, std::prev(list_.end()));
  return true;
}

bool DiskCacheRegionMap::Remove(uint64_t start) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byStart_.find(start);
  if (it == byStart_.end()) return false;
  list_.erase(it->second);
  byStart_.erase(it);
  return true;
}

bool DiskCacheRegionMap::FindAt(uint64_t offset, interval_t* found) {
  return FindContaining(interval_t{offset, offset, false}, found);
}

bool DiskCacheRegionMap::FindContaining(const interval_t& a, interval_t* found) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = byStart_.upper_bound(a.start);
  if (it == byStart_.begin()) return false;
  const interval_t& r = *std::prev(it)->second;
  if (r.end < a.end) return false;
  *found = r;
  return true;
}

std::vector<interval_t> DiskCacheRegionMap::FindOverlapping(const interval_t& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<interval_t> out;
  auto it = byStart_.upper_bound(a.start);
  if (it != byStart_.begin() && std::prev(it)->second->end >= a.start) --it;
  for (; it != byStart_.end() && it->first <= a.end; ++it) out.push_back(*it->second);
  return out;
}

std::vector<interval_t> DiskCacheRegionMap::FindWrapped(const interval_t& a) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<interval_t> out;
  for (auto it = byStart_.lower_bound(a.start); it != byStart_.end() && it->first <= a.end; ++it) {
    if (it->second->end <= a.end) out.push_back(*it->second);
  }
  return out;
}

void DiskCacheRegionMap::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  byStart_.clear();
  list_.clear();
}

std::vector<interval_t> DiskCacheRegionMap::All() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<interval_t> out;
  for (const auto& entry : byStart_) out.push_back(*entry.second);
  return out;
}

std::vector<interval_t> DiskCacheRegionMap::InInsertionOrder() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {list_.begin(), list_.end()};
}

size_t DiskCacheRegionMap::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return list_.size();
}
