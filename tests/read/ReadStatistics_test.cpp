// The access-pattern scores and the reader statistics with their summary line.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "read/AccessPatternTracker.h"
#include "read/ReaderStats.h"
#include "read/RingChunk.h"
#include "tests/read/LogLines.h"

namespace {

// Checks the pattern tracker and the reader statistics against scores and totals worked out by
// hand. The tracker tests feed chunk indexes to RecordAccess and put chunks of known coverage in a
// FakeCache, which the tracker looks up when it scores. Detection messages and the summary are
// read back from the log, so a LogLines is created before they are printed. The statistics also
// add to counters shared by the whole process, which are compared as differences.
constexpr uint64_t kChunkSize = 8 * 1048576;

// The reader's main cache: chunks by index, with a count of lookups.
struct FakeCache {
  std::map<uint64_t, std::shared_ptr<Chunk>> chunks;
  int lookups = 0;
  std::shared_ptr<Chunk> TryGetAndTouch(uint64_t index) {
    ++lookups;
    auto it = chunks.find(index);
    return it == chunks.end() ? nullptr : it->second;
  }
  // A chunk of 100 bytes of which `covered` were read.
  void Put(uint64_t index, uint64_t covered) {
    auto chunk = std::make_shared<RingChunk>(index, 0, 100, std::make_shared<QKStreamErrorHandler>(), Chunk::kS3, 4096,
                                             "S3Chunk");
    // With nothing covered the chunk is still present and counts as 0 in the average, unlike a
    // missing chunk, which is left out.
    if (covered) chunk->AddCoveredRange(0, covered);
    chunks[index] = chunk;
  }
};

using Tracker = AccessPatternTracker<FakeCache>;

// A window of 20 distinct chunks, a check at request counts divisible by 5, then the strong,
// medium and weak thresholds. Chunks put in the caller's cache later still count.
Tracker DefaultTracker(FakeCache& cache) { return Tracker(cache, 20, 5, 0.85, 0.65, 0.5); }

}  // namespace

// The score is the share of steps between neighbours in the window that go up by exactly one: 1 2
// 3 10 has three steps, two of them +1, hence 2/3. Repeats add no entry, so one chunk read 20
// times leaves no step and scores 0.
TEST(AccessPatternTracker, SequentialScoreOverTheWindowOfDistinctChunks) {
  FakeCache cache;
  struct Case {
    const char* name;
    std::vector<uint64_t> reads;
    size_t distinct;
    double sequential;
  } cases[] = {
      {"0..24 in order", {}, 20, 1.0},
      {"alternating 3 and 7", {3, 7, 3, 7, 3, 7}, 2, 0.0},
      {"one chunk 20 times", std::vector<uint64_t>(20, 4), 1, 0.0},
      {"1 2 3 then 10", {1, 2, 3, 10}, 4, 2.0 / 3},
  };
  for (uint64_t i = 0; i < 25; ++i) cases[0].reads.push_back(i);
  for (const Case& c : cases) {
    Tracker tracker = DefaultTracker(cache);
    for (uint64_t index : c.reads) tracker.RecordAccess(index);
    EXPECT_EQ(tracker.DistinctCount(), c.distinct) << c.name;
    EXPECT_DOUBLE_EQ(tracker.SequentialScore(), c.sequential) << c.name;
  }
  Tracker tracker = DefaultTracker(cache);
  for (uint64_t i = 0; i < 25; ++i) tracker.RecordAccess(i);
  // 25 reads in a window of 20 push out chunks 0 to 4. The transition offset is the end of chunk
  // 24, (24 + 1) * 8 MiB = 200 MiB, and 0 after a reset.
  EXPECT_EQ(tracker.Window().front(), 5u);
  EXPECT_EQ(tracker.MinIndex(), 5u);
  EXPECT_EQ(tracker.TransitionOffset(kChunkSize), 25 * kChunkSize);
  tracker.Reset();
  EXPECT_EQ(tracker.TransitionOffset(kChunkSize), 0u);
}

TEST(AccessPatternTracker, CoverageCountsOnlyChunksStillInTheMainCache) {
  FakeCache cache;
  Tracker tracker = DefaultTracker(cache);
  EXPECT_EQ(tracker.CoverageScore(), 0.0);
  for (uint64_t i : {1, 2, 3}) tracker.RecordAccess(i);
  cache.Put(1, 50);
  cache.Put(3, 100);
  // (0.5 + 1.0) / 2, averaged over the two chunks present; counting chunk 2 as 0 would give 0.5.
  EXPECT_DOUBLE_EQ(tracker.CoverageScore(), 0.75);  // chunk 2 is gone
  cache.chunks.clear();
  EXPECT_EQ(tracker.CoverageScore(), 0.0);
}

TEST(AccessPatternTracker, CheckPatternNeedsEnoughRequestsForEachStrength) {
  struct Case {
    uint64_t covered;  // of 100 bytes in every chunk: the combined score is 0.6 + 0.4 * covered / 100
    uint64_t requests;
    bool detected;
    const char* line;
  } cases[] = {
      {75, 5, true, "[AccessPatternTracker] Strong pattern detected (score=0.90 >= 0.85) after 5 requests"},
      {75, 7, false, nullptr},  // not a check request: no scoring
      {25, 10, false, nullptr},  // medium needs 15
      {25, 15, true, "[AccessPatternTracker] Medium pattern detected (score=0.70 >= 0.65) after 15 requests"},
      {0, 25, false, nullptr},   // weak needs 30
      {0, 30, true, "[AccessPatternTracker] Weak pattern detected (score=0.60 >= 0.50) after 30 requests"},
  };
  for (const Case& c : cases) {
    LogLines log;
    FakeCache cache;
    Tracker tracker = DefaultTracker(cache);
    // Four chunks in order score 1.0 for sequence, the 0.6 part of the sum; with 75 covered the
    // rest is 0.4 * 0.75 = 0.3, making 0.90.
    for (uint64_t i = 0; i < 4; ++i) {
      cache.Put(i, c.covered);
      tracker.RecordAccess(i);
    }
    EXPECT_EQ(tracker.CheckPattern(c.requests), c.detected) << c.requests;
    if (c.line) {
      EXPECT_EQ(log.Count(c.line), 1) << c.line;
    }
    if (c.requests % 5 != 0) {
      EXPECT_EQ(cache.lookups, 0);
    }
  }
}

// A strong score with too few requests does not pass as medium or weak.
TEST(AccessPatternTracker, StrongScoreWithTooFewRequestsIsNotDetected) {
  FakeCache cache;
  // The check interval is 1 so that request 4 is really scored; with 5 it would be skipped and the
  // refusal would prove nothing about the minimum count.
  Tracker tracker(cache, 20, 1, 0.85, 0.65, 0.5);
  for (uint64_t i = 0; i < 4; ++i) {
    cache.Put(i, 100);
    tracker.RecordAccess(i);
  }
  EXPECT_FALSE(tracker.CheckPattern(4));
  EXPECT_TRUE(tracker.CheckPattern(5));
}

TEST(ReaderStats, CountsByLevelAndOriginAndForwardsToTheProcess) {
  uint64_t processL1 = CacheStats::Inst().readsL1, processCloudFetches = CacheStats::Inst().fetchesCloud;
  ReaderStats stats("cluster", "b/k");
  // Level 0 counts as L1 and level 3 as L4; origin 3 is the cloud and origin 1 the cold cache.
  // Cloud reads sum to 1536 + 512 = 2048, and the third call's 10 bytes bring the total to 2058.
  stats.RecordRead(0, 3, 1536, true);
  stats.RecordRead(3, 3, 512, false);
  stats.RecordRead(7, 9, 10, false);  // neither a level nor an origin: total bytes only
  stats.RecordFetch(3, 8192, true);
  stats.RecordFetch(1, 100, false);
  const ReadCounters& c = stats.Counters();
  EXPECT_EQ(c.readsL1, 1u);
  EXPECT_EQ(c.bytesL1, 1536u);
  EXPECT_EQ(c.readsL4, 1u);
  EXPECT_EQ(c.totalBytes, 2058u);
  EXPECT_EQ(c.readBytesCloud, 2048u);
  EXPECT_EQ(c.prefetchedReadBytes, 1536u);
  EXPECT_EQ(c.fetchesCloud, 1u);
  EXPECT_EQ(c.fetchBytesCloud, 8192u);
  EXPECT_EQ(c.fetchesCold, 1u);
  EXPECT_EQ(c.prefetches, 1u);
  EXPECT_EQ(c.prefetchBytes, 8192u);
  EXPECT_EQ(CacheStats::Inst().readsL1, processL1 + 1);
  EXPECT_EQ(CacheStats::Inst().fetchesCloud, processCloudFetches + 1);
}

TEST(ReaderStats, SummaryLine) {
  LogLines log;
  ReaderStats idle("cluster", "b/idle");
  idle.Print();
  EXPECT_EQ(log.Count("**reader-stats**"), 0);  // no reads, no line

  ReaderStats stats("cluster", "b/k");
  stats.RecordRead(0, 3, 1536, false);
  stats.RecordRead(3, 3, 512, false);
  stats.Print();
  // The L1 read is a hit and the L4 read is not: 1 of 2 reads is 50%, but 1536 of 2048 bytes is
  // 75%.
  EXPECT_EQ(log.Count("**reader-stats** [cluster|b/k] Total reads: 2 (L1: 1/50.0%, L2: 0/0.0%, L3: 0/0.0%, "
                      "L4: 1/50.0%) Hit rate: 50.00% | Total: 2.00 KiB, Hits: 1.50 KiB (75.0%)"),
            1)
      << log.Text();
}

TEST(ReaderStats, ByteSizes) {
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.00 KiB"},
      {1536, "1.50 KiB"},
      {1048576, "1.00 MiB"},
      {uint64_t{3} << 40, "3.00 TiB"},
      {uint64_t{1} << 60, "1024.00 PiB"},  // PiB is the largest unit
  };
  for (const Case& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}
