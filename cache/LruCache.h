// lru11::Cache: an LRU map from a 64-bit index to a shared pointer, the
// container behind a reader's main chunk cache. Its capacity (0 = no
// limit) may be changed at any time, also from inside its own hooks; an
// insert hook sees each newly inserted index before pruning, an eviction
// hook each value pruned or evicted. Hooks run on the calling thread with
// the entry already removed, so they may look at the cache again.
// Not thread-safe: the owner serialises every call under its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <unordered_map>
#include <utility>

namespace lru11 {

template <class Value>
class Cache {
 public:
  using Pointer = std::shared_ptr<Value>;
  using EvictionHook = std::function<void(const Pointer&)>;
  using InsertHook = std::function<void(uint64_t)>;

  // Elasticity is kept for the callers' sake: pruning always goes down to
  // the capacity, so it is expected to be 0.
  explicit Cache(size_t capacity, size_t elasticity = 0) : capacity_(capacity), elasticity_(elasticity) {}

  size_t GetMaxSize() const { return capacity_; }
  void SetMaxSize(size_t capacity) { capacity_ = capacity; }
  size_t GetElasticity() const { return elasticity_; }
  size_t Size() const { return index_.size(); }

  void SetEvictionCallback(EvictionHook hook) { onEvict_ = std::move(hook); }
  void SetInsertCallback(InsertHook hook) { onInsert_ = std::move(hook); }

  // Stores value under key as the most recently used entry. A new key runs
  // the insert hook, then prunes the least recently used entries down to
  // the capacity, each through the eviction hook.
  void Put(uint64_t key, Pointer value) {
    auto found = index_.find(key);
    if (found != index_.end()) {
      found->second->second = std::move(value);
      order_.splice(order_.begin(), order_, found->second);
      return;
    }
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    if (onInsert_) onInsert_(key);
    while (capacity_ != 0 && index_.size() > capacity_) EvictLast();
  }

  // The value of key made most recently used, or null.
  Pointer TryGetAndTouch(uint64_t key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return found->second->second;
  }

  // Presence only: the LRU order stays as it is.
  bool Contains(uint64_t key) const { return index_.count(key) != 0; }
  // The value of key, or null; the LRU order stays as it is.
  Pointer Peek(uint64_t key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : found->second->second;
  }

  // Evicts up to n least recently used entries through the eviction hook.
  size_t EvictOldest(size_t n) {
    size_t evicted = 0;
    for (; evicted < n && !order_.empty(); ++evicted) EvictLast();
    return evicted;
  }

  // Evicts the entry of key through the eviction hook; false when absent.
  bool Evict(uint64_t key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    auto entry = found->second;
    Pointer value = std::move(entry->second);
    index_.erase(found);
    order_.erase(entry);
    if (onEvict_) onEvict_(value);
    return true;
  }

  // Takes the entry of key out without the eviction hook; false when absent.
  bool Remove(uint64_t key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    order_.erase(found->second);
    index_.erase(found);
    return true;
  }

  // Drops every entry without the hooks.
  void Clear() {
    index_.clear();
    order_.clear();
  }

  // f(key, value) for every entry, most recently used first. f must not
  // change the cache.
  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [key, value] : order_) f(key, value);
  }

 private:
  void EvictLast() { (void)Evict(std::prev(order_.end())->first); }

  size_t capacity_;
  size_t elasticity_;
  std::list<std::pair<uint64_t, Pointer>> order_;  // most recently used first
  std::unordered_map<uint64_t, typename std::list<std::pair<uint64_t, Pointer>>::iterator> index_;
  EvictionHook onEvict_;
  InsertHook onInsert_;
};

}  // namespace lru11
