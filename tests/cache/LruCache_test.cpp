// The main cache's LRU container: the least recently used entry goes
// first, a lookup or a replacing Put renews an entry, the insert hook sees
// a new index before pruning (and may raise the capacity there), pruning,
// EvictOldest and Evict call the eviction hook with the entry already gone, and
// Clear calls no hook.
#include <gtest/gtest.h>

#include <vector>

#include "cache/LruCache.h"

namespace {

using Cache = lru11::Cache<int>;

std::shared_ptr<int> V(int v) { return std::make_shared<int>(v); }

TEST(LruCache, EvictsTheLeastRecentlyUsedThroughItsHooks) {
  Cache cache(2);
  std::vector<int> evicted;
  std::vector<uint64_t> inserted;
  cache.SetEvictionCallback([&](const std::shared_ptr<int>& v) {
    evicted.push_back(*v);
    EXPECT_FALSE(cache.Contains(static_cast<uint64_t>(*v / 10)));  // already removed when the hook runs
  });
  cache.SetInsertCallback([&](uint64_t key) { inserted.push_back(key); });
  cache.Put(1, V(10));
  cache.Put(2, V(20));
  ASSERT_EQ(*cache.TryGetAndTouch(1), 10);  // 2 is now the oldest
  cache.Put(3, V(30));
  EXPECT_EQ(evicted, (std::vector<int>{20}));
  cache.Put(1, V(11));  // replaces: no hook, renewed
  EXPECT_EQ(inserted, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_TRUE(cache.Contains(3));  // presence only: 3 stays the oldest
  EXPECT_EQ(*cache.Peek(3), 30);   // so does a peek
  EXPECT_EQ(cache.Peek(9), nullptr);
  cache.Put(4, V(40));
  EXPECT_EQ(evicted, (std::vector<int>{20, 30}));
  EXPECT_EQ(*cache.TryGetAndTouch(1), 11);
  EXPECT_EQ(cache.TryGetAndTouch(3), nullptr);

  std::vector<uint64_t> keys;
  cache.ForEach([&](uint64_t key, const std::shared_ptr<int>&) { keys.push_back(key); });
  EXPECT_EQ(keys, (std::vector<uint64_t>{1, 4}));
  cache.Put(6, V(60));  // evicts 4, the oldest
  EXPECT_TRUE(cache.Evict(1));  // by key, whatever its age
  EXPECT_FALSE(cache.Evict(1));
  EXPECT_EQ(cache.EvictOldest(5), 1u);
  EXPECT_EQ(evicted, (std::vector<int>{20, 30, 40, 11, 60}));
  cache.Put(5, V(50));
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
  EXPECT_EQ(evicted.size(), 5u);
}

TEST(LruCache, AnInsertHookThatGrowsTheCacheSpareTheOldest) {
  Cache cache(1);
  int evictions = 0;
  cache.SetEvictionCallback([&](const std::shared_ptr<int>&) { ++evictions; });
  cache.SetInsertCallback([&](uint64_t key) {
    if (key == 2) cache.SetMaxSize(cache.GetMaxSize() + 1);
  });
  cache.Put(1, V(1));
  cache.Put(2, V(2));
  EXPECT_EQ(evictions, 0);
  EXPECT_EQ(cache.Size(), 2u);
  cache.SetMaxSize(0);  // no limit
  for (int i = 3; i < 50; ++i) cache.Put(i, V(i));
  EXPECT_EQ(cache.Size(), 49u);
  EXPECT_EQ(evictions, 0);
}

}  // namespace
