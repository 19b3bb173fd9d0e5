// The cold caches' budget: what a new object is given, what the others give
// back (by their scores, evenly when none scores), and the slots a removed
// cache hands back; and the chunks the cold cache lets go: a loser, a
// chunk pushed out and one left at destruction are cancelled, never
// failed, so a reader that shares its handler reads on.
#include "cache/ColdCache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ObjectInfo.h"

namespace {

constexpr uint64_t kChunk = 8u << 20;
constexpr uint64_t kMiB = 1u << 20;

RemoteObjectInfo Object(const std::string& key, uint64_t size) { return tavo::test::ObjectInfo("b", key, size); }

std::shared_ptr<Chunk> NewChunk(uint64_t index, bool complete) {
  auto chunk = std::make_shared<Chunk>(index, index * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>(),
                                       "test", 0);
  if (complete) chunk->MarkComplete(kChunk);
  return chunk;
}

// Neither failed nor with an error its handler would pass on.
bool CancelledOnly(Chunk& chunk) {
  return chunk.IsCancelled() && !chunk.HasFailed() && !chunk.GetErrorHandler()->HasError();
}

TEST(ColdCacheRegistryTest, BudgetTable) {
  struct Case {
    const char* name;
    uint64_t budget;
    std::vector<uint64_t> sizesMiB;  // objects in the order they open
    int64_t warmUpSeconds;           // the caches' scores are 100 while this lasts
    std::vector<size_t> capacities;  // of each object's cache at the end; 0: no cache
    uint64_t free, allocated;
  } cases[] = {
      // The second needs the whole budget: the first scores nothing (no
      // lookups, no warm-up) and keeps nothing.
      {"50/100", 100, {400, 800}, 0, {0, 100}, 0, 100},
      {"30/30/40", 100, {320, 320, 320}, 100, {30, 30, 40}, 0, 100},
      // Every score 0: the pool left is shared evenly.
      {"even", 100, {320, 320, 320}, 0, {30, 30, 40}, 0, 100},
      {"larger than the budget", 10, {800}, 0, {10}, 0, 10},
      {"a short last chunk counts", 100, {17}, 0, {3}, 97, 3},
      {"empty object", 100, {0}, 0, {0}, 100, 0},
      {"no budget", 0, {400}, 0, {0}, 0, 0},
  };
  for (const Case& c : cases) {
    ColdCacheWindow window;
    window.warmUpSeconds = c.warmUpSeconds;
    ColdCacheRegistry registry(c.budget, kChunk, window);
    std::vector<std::shared_ptr<ColdCache>> caches;
    for (size_t i = 0; i < c.sizesMiB.size(); ++i)
      caches.push_back(registry.GetOrCreate(Object("o" + std::to_string(i), c.sizesMiB[i] * kMiB)));
    for (size_t i = 0; i < caches.size(); ++i) {
      if (c.capacities[i] == 0 && !caches[i]) continue;  // a first object may still be given none
      ASSERT_TRUE(caches[i]) << c.name << " object " << i;
      EXPECT_EQ(caches[i]->Capacity(), c.capacities[i]) << c.name << " object " << i;
    }
    EXPECT_EQ(registry.Free(), c.free) << c.name;
    EXPECT_EQ(registry.Allocated(), c.allocated) << c.name;
  }
}

TEST(ColdCacheRegistryTest, OneCachePerObjectAndARemovedCacheGivesItsSlotsBack) {
  ColdCacheRegistry registry(100, kChunk, ColdCacheWindow{});
  auto first = registry.GetOrCreate(Object("a", 400 * kMiB));
  ASSERT_TRUE(first);
  EXPECT_EQ(registry.GetOrCreate(Object("a", 400 * kMiB)), first);
  EXPECT_EQ(registry.Free(), 50u);
  first->InsertChunk(0, NewChunk(0, false));
  registry.Remove("b/a");
  EXPECT_EQ(registry.Free(), 100u);
  EXPECT_EQ(registry.Allocated(), 0u);
  EXPECT_EQ(first->Size(), 0u);  // pushed out even though a reader still holds the cache
  registry.Remove("b/a");        // no longer there: nothing changes
  EXPECT_EQ(registry.Free(), 100u);
  // Kept booked, the slots would be gone: nothing is left to take them from.
  auto second = registry.GetOrCreate(Object("c", 800 * kMiB));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Capacity(), 100u);
  EXPECT_NE(second, first);
}

TEST(ColdCacheTest, ChunksLetGoAreCancelledNotFailed) {
  auto incomplete = NewChunk(1, false);
  auto stored = NewChunk(1, false);
  auto complete = NewChunk(1, true);
  auto pushedOut = NewChunk(2, false);
  auto atDestruction = NewChunk(3, false);
  {
    ColdCache cache(kChunk, 4, "b/k");
    cache.InsertChunk(1, stored);
    cache.InsertChunk(1, complete);  // the complete one wins
    EXPECT_TRUE(CancelledOnly(*stored));
    cache.InsertChunk(1, incomplete);  // and keeps its place
    EXPECT_TRUE(CancelledOnly(*incomplete));
    EXPECT_EQ(cache.Peek(1), complete);
    cache.InsertChunk(2, pushedOut);
    cache.InsertChunk(3, atDestruction);
    (void)cache.Peek(1);
    cache.SetCapacity(2);  // the least recently used goes
    EXPECT_TRUE(CancelledOnly(*pushedOut));
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_FALSE(atDestruction->IsCancelled());
  }
  EXPECT_TRUE(CancelledOnly(*atDestruction));
  EXPECT_FALSE(complete->IsCancelled());
}

TEST(ColdCacheTest, ScoreIsFullWhileNewThenTheWindowsHitRate) {
  ColdCacheWindow window;
  window.warmUpLookups = 4;
  ColdCache cache(kChunk, 4, "b/k", window);
  EXPECT_EQ(cache.HitRateScore(), 100);
  for (bool hit : {true, false, false}) cache.RecordLookup(hit);
  EXPECT_EQ(cache.HitRateScore(), 100);
  cache.RecordLookup(false);
  EXPECT_EQ(cache.HitRateScore(), 25);
}

}  // namespace
