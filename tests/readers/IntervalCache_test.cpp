// The interval cache over an in-memory cloud: what Fill schedules and
// answers (the one-byte object included), the codes of a read no tier
// holds, tokens given back for a chunk read to its end, the idle sweep on
// a clock of the test's own, eviction far behind the reads, the read
// tracker's window, consumption recorded before a chunk exists, the cold
// cache kept out of the stream's error, and the dump.
#include "readers/IntervalCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "readers/ReaderClock.h"
#include "tests/readers/AdvancedClock.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;
constexpr uint64_t kMiB = 1048576;

using Cache = IntervalCache<MemoryClient>;

class IntervalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAdvancedClock();
  }
  void TearDown() override {
    cache_.reset();
    SetReaderClockForTesting(nullptr);
  }
  Cache& Make(uint64_t size, std::shared_ptr<ColdCache> cold = nullptr) {
    cache_.reset();
    client_ = std::make_shared<MemoryClient>();
    client_->size = size;
    info_ = tavo::test::ObjectInfo("bucket", "key", size, 0, "s3", "s3://bucket/key");
    tokens_.available = 4;
    cache_ = std::make_unique<Cache>(1, client_, info_, nullptr, &tokens_, 0, std::move(cold), "ilvd");
    return *cache_;
  }
  // Reads [offset, offset + length) through the cache, waiting for bytes.
  void ReadThrough(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    uint64_t done = 0;
    while (done < length) {
      int64_t n = cache_->ReadAt(out.data() + done, offset + done, length - done);
      ASSERT_GT(n, 0);
      done += static_cast<uint64_t>(n);
    }
    ASSERT_TRUE(out == Expected(offset, length));
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  DownloadTokens tokens_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(IntervalCacheTest, FillSchedulesTheWholeChunkOnceAndReportsItsLastByte) {
  Cache& cache = Make(2 * kChunk + 100);
  struct Case {
    uint64_t offset;
    bool scheduled;
    uint64_t last, length;
  } cases[] = {
      {kChunk + 5, true, 2 * kChunk - 1, kChunk},   // mid-chunk: from the chunk's start
      {kChunk, false, 0, kChunk},                   // already cached
      {2 * kChunk + 7, true, 2 * kChunk + 99, 100},  // the short last chunk
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    uint64_t length = 0;
    std::optional<uint64_t> last = cache.Fill(c.offset, length, true);
    EXPECT_EQ(last.has_value(), c.scheduled);
    if (last) {
      EXPECT_EQ(*last, c.last);
    }
    EXPECT_EQ(length, c.length);
  }
  EXPECT_EQ(cache.GetChunkTokens(), 2);
  EXPECT_TRUE(cache.GetChunk(1)->IsPrefetched());

  // The only chunk of a one-byte object ends at byte 0, and is still news.
  Cache& tiny = Make(1);
  uint64_t length = 0;
  std::optional<uint64_t> last = tiny.Fill(0, length, false);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, 0u);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(tiny.GetChunkTokens(), 1);
}

TEST_F(IntervalCacheTest, AReadNoTierHoldsTellsPurgedFromNotYetScheduled) {
  Cache& cache = Make(4 * kChunk);
  uint64_t length = 0;
  (void)cache.Fill(kChunk, length, false);
  char buffer[16];
  EXPECT_EQ(cache.ReadAt(buffer, 100, 16), -2);             // below the furthest scheduled byte
  EXPECT_EQ(cache.ReadAt(buffer, 2 * kChunk - 1, 1), 1);    // inside the chunk
  EXPECT_EQ(cache.ReadAt(buffer, 3 * kChunk, 16), -3);      // past it
  // A blocking read reaching past its chunk returns the chunk's part only.
  std::string out(64, '\0');
  EXPECT_EQ(cache.ReadAt(out.data(), 2 * kChunk - 10, 64), 10);
  EXPECT_TRUE(out.substr(0, 10) == Expected(2 * kChunk - 10, 10));
}

TEST_F(IntervalCacheTest, AChunkReadToItsEndGivesItsTokenBackAndOneAvailable) {
  Cache& cache = Make(4 * kChunk);
  uint64_t length = 0;
  for (uint64_t i = 0; i < 3; ++i) (void)cache.Fill(i * kChunk, length, false);
  ReadThrough(0, kChunk - 1);
  EXPECT_EQ(cache.ReleaseIfCovered(0), 0u);  // one byte short
  ReadThrough(kChunk - 1, 1);
  tokens_.available = 1;
  EXPECT_EQ(cache.ReleaseIfCovered(0), 2u);
  EXPECT_EQ(tokens_.available.load(), 0u);
  ReadThrough(kChunk, kChunk);
  EXPECT_EQ(cache.ReleaseIfCovered(1), 1u);
  EXPECT_EQ(cache.GetChunkCount(), 1u);
  EXPECT_EQ(cache.GetChunkTokens(), 1);
  EXPECT_EQ(cache.LowOffset(), 2 * kChunk);
}

TEST_F(IntervalCacheTest, ConsumptionBeforeTheChunkExistsIsKeptForIt) {
  Cache& cache = Make(4 * kChunk);
  // Crosses into chunk 1, which is not cached yet.
  cache.MarkConsumed(kChunk / 2, kChunk + kChunk / 2);
  uint64_t length = 0;
  (void)cache.Fill(kChunk, length, false);
  EXPECT_DOUBLE_EQ(cache.GetChunk(1)->GetCoverage(), 1.0);
  EXPECT_EQ(cache.ReleaseIfCovered(1), 2u);
}

TEST_F(IntervalCacheTest, IdleMostlyReadChunksLeaveForTheColdCacheOutOfTheStreamsError) {
  auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
  struct Case {
    double coverage;
    bool evicted;
  } cases[] = {{0.9, true}, {0.4, false}};  // far from the threshold: the real clock runs on too
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coverage);
    clockAdvance = 0;  // chunks are touched on the steady clock; the test's runs ahead of it
    Cache& cache = Make(4 * kChunk, cold);
    uint64_t length = 0;
    (void)cache.Fill(0, length, false);
    ReadThrough(0, static_cast<uint64_t>(c.coverage * kChunk));
    // Idle 1 s: the threshold is 1 - 1000 / 3000. The chunk was touched on
    // the steady clock, so a slow run idles longer and lowers it: 0.4
    // leaves only past 1.8 s.
    clockAdvance += 1000000000;
    EXPECT_EQ(cache.CollectGarbage(0), c.evicted ? 1u : 0u);
    EXPECT_EQ(cache.CollectGarbage(0), 0u);  // within 100 ms: not looked at
    if (c.evicted) {
      cache.SetError();
      std::shared_ptr<Chunk> moved = cold->Peek(0);
      ASSERT_TRUE(moved);
      EXPECT_TRUE(moved->IsUsable());
      EXPECT_EQ(moved->GetCacheLevel(), Chunk::kColdCache);
    }
  }
}

TEST_F(IntervalCacheTest, EvictBelowKeepsTheChunkJustBelow) {
  Cache& cache = Make(8 * kChunk);
  uint64_t length = 0;
  for (uint64_t i = 0; i < 6; ++i) (void)cache.Fill(i * kChunk, length, false);
  EXPECT_EQ(cache.EvictBelow(kChunk + 1), 0u);
  EXPECT_EQ(cache.EvictBelow(5 * kChunk + 1), 4u);
  EXPECT_EQ(cache.GetChunkCount(), 2u);
  EXPECT_TRUE(cache.GetChunk(4));
  EXPECT_EQ(cache.LowOffset(), 4 * kChunk);
}

TEST(ReadTracker, KeepsTheLastTenPositionsAndNeverMovesBack) {
  ReadTracker tracker(10, 0);
  for (uint64_t i = 1; i <= 10; ++i) EXPECT_FALSE(tracker.Track(i * kMiB));
  EXPECT_EQ(tracker.Smallest(), kMiB);
  EXPECT_FALSE(tracker.Track(11 * kMiB));  // the eleventh drops the oldest
  EXPECT_EQ(tracker.Smallest(), 2 * kMiB);
  EXPECT_EQ(tracker.Span(), 10 * kMiB);
  EXPECT_FALSE(tracker.Track(5 * kMiB));  // backwards: the last again, advance 0
  EXPECT_EQ(tracker.Span(), 9 * kMiB);
  EXPECT_TRUE(tracker.Track(11 * kMiB + 256 * kMiB));
}

TEST_F(IntervalCacheTest, DumpShowsTheCacheAndEachEntry) {
  Cache& cache = Make(2 * kChunk);
  uint64_t length = 0;
  (void)cache.Fill(0, length, false);
  ReadThrough(0, 10);
  // The fill marks its chunk completed a moment after its bytes are readable.
  std::string dump = cache.Dump();
  for (int i = 0; i < 500 && dump.find("completed: 1") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dump = cache.Dump();
  }
  EXPECT_EQ(dump.rfind("IC  size: 1  cTokens: 1  LO: 8388607\n{0}  id: 0  started: 1  completed: 1  [0,8388608]", 0),
            0u)
      << dump;
  EXPECT_NE(dump.find("  coverage: 1.19209e-06  ** "), std::string::npos) << dump;
}

}  // namespace
}  // namespace tavo::test
