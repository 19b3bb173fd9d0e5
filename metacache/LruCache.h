// LruCache: a map that remembers the order of use, most recent first, and
// trims itself in bursts: once an insertion brings it to maxSize +
// elasticity entries, the least recently used are dropped until maxSize
// remain. Lookups that find a key and insertions move the key to the front.
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

template <typename Key, typename Value>
class LruCache {
 public:
  LruCache(size_t maxSize, size_t elasticity) : maxSize_(maxSize), elasticity_(elasticity) {}

  // The value of the key, moved to the front; null when absent.
  Value* Get(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The value without moving it.
  [[nodiscard]] const Value* Peek(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  // Stores the value at the front, replacing an earlier one.
  void Insert(const Key& key, Value value) {
    if (Value* found = Get(key)) {
      *found = std::move(value);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (order_.size() >= maxSize_ + elasticity_) {
      while (order_.size() > maxSize_) {
        index_.erase(order_.back().first);
        order_.pop_back();
      }
    }
  }
  template <typename F>
  void ForEach(F&& f) {
    for (auto& entry : order_) f(entry.first, entry.second);
  }
  [[nodiscard]] size_t Size() const { return order_.size(); }

 private:
  using Entries = std::list<std::pair<Key, Value>>;
  size_t maxSize_;
  size_t elasticity_;
  Entries order_;
  std::unordered_map<Key, typename Entries::iterator> index_;
};
