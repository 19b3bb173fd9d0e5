// The cluster reader over an in-memory cloud: how a miss becomes two
// ranged fetches and a read returns as soon as its bytes are there, what
// a second read of a running chunk asks for, the faults it must not turn
// into false ends of file or endless waits (a cancelled chunk left in the
// main cache, a failed download, a close while reads wait, an evicted
// chunk still downloading), the cold cache's promotions and the 1000 ms
// rule on a clock of the test's own, migration, and the prefetchers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "readers/ClusterReader.h"
#include "readers/ReaderClock.h"
#include "tests/read/LogLines.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;
constexpr uint64_t kMiB = 1048576;

using Reader = ClusterReader<MemoryClient>;

class ClusterReaderTest : public ::testing::Test {
 protected:
  void MakeObject(uint64_t size) {
    client_ = std::make_shared<MemoryClient>();
    client_->size = size;
    info_ = tavo::test::ObjectInfo("bucket", "key", size, 0, "s3", "s3://bucket/key");
  }
  // One worker: fetches start in the order they were queued.
  std::unique_ptr<Reader> MakeReader(std::shared_ptr<ColdCache> cold = nullptr, bool standalone = true) {
    return std::make_unique<Reader>(1, client_, info_, std::move(cold), standalone, nullptr);
  }
  std::string ReadAt(Reader& reader, uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    int64_t n = reader.Read(out.data(), offset, length, false);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }
  std::shared_ptr<Chunk> CompleteChunk(uint64_t index) {
    auto chunk = std::make_shared<S3Chunk>(index, index * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
    std::string bytes = Expected(index * kChunk, kChunk);
    chunk->Fill(bytes.data(), bytes.size());
    chunk->MarkComplete(bytes.size());
    return chunk;
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
};

TEST_F(ClusterReaderTest, AMissFetchesTheRestOfTheChunkFirstThenItsStart) {
  MakeObject(20 * kMiB);
  auto reader = MakeReader();
  EXPECT_TRUE(ReadAt(*reader, 5000000, 100) == Expected(5000000, 100));
  // Inside the chunk already made: nothing more is asked.
  EXPECT_TRUE(ReadAt(*reader, 100, 4096) == Expected(100, 4096));
  // Up to the chunk's end only; the last chunk is clipped to the object.
  EXPECT_EQ(ReadAt(*reader, kChunk - 10, 100).size(), 10u);
  EXPECT_TRUE(ReadAt(*reader, 20 * kMiB - 1, 1) == Expected(20 * kMiB - 1, 1));
  reader->Pool()->WaitIdle();
  std::vector<std::pair<uint64_t, uint64_t>> expected = {
      {5000000, kChunk - 5000000}, {0, 5000000}, {20 * kMiB - 1, 1}, {2 * kChunk, 20 * kMiB - 1 - 2 * kChunk}};
  EXPECT_EQ(client_->Fetches(), expected);
}

TEST_F(ClusterReaderTest, AReadReturnsAsSoonAsItsChunkHoldsTheBytes) {
  MakeObject(20 * kMiB);
  client_->hold = true;
  auto reader = MakeReader();
  std::string got;
  std::thread first([&] { got = ReadAt(*reader, 0, 4096); });
  client_->AwaitWaiting(1);
  // A second read of the running chunk waits on the same chunk.
  std::string second;
  std::thread other([&] { second = ReadAt(*reader, 4096, 4096); });
  client_->Release();
  first.join();
  other.join();
  EXPECT_TRUE(got == Expected(0, 4096));
  EXPECT_TRUE(second == Expected(4096, 4096));
  EXPECT_EQ(client_->Fetches().size(), 1u);
}

// A chunk cancelled under the main cache (a cold cache dropping a chunk it
// shared) used to answer 0 at every later read of its range: a false end
// of file in the middle of the object.
TEST_F(ClusterReaderTest, ACancelledChunkInTheMainCacheIsFetchedAnew) {
  MakeObject(20 * kMiB);
  auto reader = MakeReader();
  ASSERT_EQ(ReadAt(*reader, 0, 10).size(), 10u);
  reader->Pool()->WaitIdle();
  reader->MainCacheChunk(0)->Cancel();
  EXPECT_TRUE(ReadAt(*reader, 1000, 100) == Expected(1000, 100));
  reader->Pool()->WaitIdle();
  // The fresh miss: the rest of the chunk from 1000, then its start.
  EXPECT_EQ(client_->Fetches().size(), 3u);
}

// Many readers' misses push a chunk out of the main cache (cancelling it)
// while a read still waits for its bytes; after the one fresh fetch was
// pushed out too, the read came back with 0 bytes, which the program took
// for the end of the file.
TEST_F(ClusterReaderTest, AReadWhoseChunkIsDroppedTwiceStillGetsItsBytes) {
  MakeObject(20 * kMiB);
  client_->hold = true;
  auto reader = MakeReader();
  std::string got;
  std::thread read([&] { got = ReadAt(*reader, 1000, 100); });
  std::shared_ptr<Chunk> dropped;
  for (int drop = 0; drop < 2; ++drop) {
    // The read's chunk, once it is there and its fetch waits at the gate.
    std::shared_ptr<Chunk> chunk;
    while (!(chunk = reader->MainCacheChunk(0)) || chunk == dropped)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_->AwaitWaiting(1);
    chunk->Cancel();  // as an eviction without a cold cache does
    dropped = chunk;
  }
  client_->Release();
  read.join();
  EXPECT_TRUE(got == Expected(1000, 100)) << got.size() << " bytes";
  // The last fetch asked for just the read's bytes.
  EXPECT_EQ(client_->Fetches().back(), std::make_pair(uint64_t{1000}, uint64_t{100}));
}

// A failed download must read as an error, never as 0 bytes (end of file).
TEST_F(ClusterReaderTest, AFailedDownloadFailsTheReadAndEveryLaterOne) {
  MakeObject(20 * kMiB);
  client_->failFrom = 0;
  auto reader = MakeReader();
  EXPECT_EQ(reader->Read(std::string(100, '\0').data(), 0, 100, false), -1);
  EXPECT_TRUE(reader->HasError());
  EXPECT_EQ(reader->Read(std::string(100, '\0').data(), 9 * kMiB, 100, false), -1);
}

// A pool that refuses work (stopped under the reader) must fail the read,
// not throw through it to the program.
TEST_F(ClusterReaderTest, APoolThatRefusesTheFetchFailsTheRead) {
  MakeObject(20 * kMiB);
  auto wrapper = std::make_shared<ThreadPoolWrapper>(2);
  wrapper->Pool()->Stop(false);
  Reader reader(2, client_, info_, nullptr, false, wrapper);
  char buffer[16];
  EXPECT_EQ(reader.Read(buffer, 0, sizeof buffer, false), -1);
  EXPECT_TRUE(reader.HasError());
}

TEST_F(ClusterReaderTest, SetErrorWakesEveryWaitingRead) {
  MakeObject(40 * kMiB);
  client_->hold = true;
  auto reader = std::make_unique<Reader>(4, client_, info_, nullptr, true, nullptr);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (uint64_t i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      char buffer[64];
      if (reader->Read(buffer, i * kChunk, sizeof buffer, false) == -1) ++failed;
    });
  client_->AwaitWaiting(4);
  reader->SetError();
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 4);
  EXPECT_FALSE(reader->PrefetchRegion(0, 4096));
}

TEST_F(ClusterReaderTest, AnEmptyRegionGetsAComboWithTheReadersErrorAtOnce) {
  MakeObject(20 * kMiB);
  auto reader = MakeReader();
  client_->hold = true;
  EXPECT_TRUE(reader->PrefetchRegion(kChunk + 100, 4096));
  std::shared_ptr<Chunk> combo = reader->MainCacheChunk(1);
  ASSERT_NE(std::dynamic_pointer_cast<ComboChunk>(combo), nullptr);
  EXPECT_TRUE(combo->Contains(kChunk + 100));
  EXPECT_FALSE(combo->Contains(kChunk));
  reader->SetError();
  EXPECT_FALSE(combo->IsUsable());
  client_->Release();
}

TEST_F(ClusterReaderTest, ARegionOnAPlainChunkIsDropped) {
  MakeObject(20 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
  cold->InsertChunk(1, CompleteChunk(1));
  auto reader = MakeReader(cold);
  ASSERT_EQ(ReadAt(*reader, kChunk, 10).size(), 10u);  // promoted: a plain chunk
  EXPECT_FALSE(reader->PrefetchRegion(kChunk + 100, 4096));
  EXPECT_TRUE(client_->Fetches().empty());
}

TEST_F(ClusterReaderTest, AColdChunkIsPromotedWithoutCopyAndCountsOneHit) {
  MakeObject(20 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
  std::shared_ptr<Chunk> chunk = CompleteChunk(1);
  cold->InsertChunk(1, chunk);
  chunk->SetCacheLevel(Chunk::kColdCache);
  auto reader = MakeReader(cold);
  LogLines log;
  EXPECT_TRUE(ReadAt(*reader, kChunk + 10, 100) == Expected(kChunk + 10, 100));
  EXPECT_TRUE(ReadAt(*reader, kChunk + 200, 100) == Expected(kChunk + 200, 100));
  EXPECT_EQ(reader->MainCacheChunk(1), chunk);
  EXPECT_EQ(cold->TotalHits(), 1u);
  EXPECT_EQ(cold->TotalLookups(), 2u);
  EXPECT_TRUE(client_->Fetches().empty());
  EXPECT_TRUE((log.Count("promoting complete chunk to main cache (zero-copy)") > 0));
}

int64_t fakeNow = 0;
int64_t FakeClock() { return fakeNow; }

TEST_F(ClusterReaderTest, AnIncompleteColdChunkIsPromotedOnlyWhileItIsNotLate) {
  MakeObject(20 * kMiB);
  SetReaderClockForTesting(FakeClock);
  struct Case {
    int64_t ageMs;
    bool promoted;
  } cases[] = {{900, true}, {1500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ageMs);
    auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
    // Every byte has arrived, but the download has not ended.
    auto chunk = std::make_shared<S3Chunk>(1, kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
    std::string bytes = Expected(kChunk, kChunk);
    chunk->Fill(bytes.data(), bytes.size());
    cold->InsertChunk(1, chunk);
    fakeNow = chunk->StartTimeNs() + c.ageMs * 1000000;
    client_->fetches.clear();
    auto reader = MakeReader(cold);
    LogLines log;
    EXPECT_TRUE(ReadAt(*reader, kChunk + 10, 100) == Expected(kChunk + 10, 100));
    EXPECT_EQ(reader->MainCacheChunk(1) == chunk, c.promoted);
    EXPECT_EQ(client_->Fetches().empty(), c.promoted);
    EXPECT_EQ((log.Count("has been downloading for 1500 ms - removing from cold cache and discarding") > 0),
              !c.promoted);
    reader->Pool()->WaitIdle();
  }
  SetReaderClockForTesting(nullptr);
}

// A failed chunk must neither enter the cold cache nor come back out of it.
TEST_F(ClusterReaderTest, FailedChunksStayOutOfTheColdCachesPromotions) {
  MakeObject(20 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
  auto failed = std::make_shared<S3Chunk>(1, kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
  failed->Fail();
  cold->InsertChunk(1, failed);
  EXPECT_FALSE(cold->Contains(kChunk));
  auto later = std::make_shared<S3Chunk>(2, 2 * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
  cold->InsertChunk(2, later);
  later->Fail();
  LogLines log;
  EXPECT_EQ(cold->Promote(2), nullptr);
  EXPECT_TRUE(cold->Contains(2 * kChunk));
  EXPECT_TRUE((log.Count("[ColdCache] Attempted to promote failed chunk at index 2") > 0));
  // A reader whose download fails evicts into the cold cache nothing of it.
  client_->failFrom = 0;
  auto reader = MakeReader(cold, false);
  EXPECT_EQ(ReadAt(*reader, 0, 10).size(), 0u);
  reader->Pool()->WaitIdle();
  reader.reset();
  EXPECT_FALSE(cold->Contains(0));
}

TEST_F(ClusterReaderTest, MigrationHandsTheChunksToTheColdCacheAndSetsTheTransition) {
  MakeObject(64 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 16, "s3://bucket/key");
  auto reader = MakeReader(cold, false);
  for (uint64_t index : {3, 4, 5}) ASSERT_EQ(ReadAt(*reader, index * kChunk, 10).size(), 10u);
  reader->Pool()->WaitIdle();
  LogLines log;
  reader->SetTransitionOffset(1);
  reader->SetTransitionOffset(2);  // only the first call counts
  EXPECT_EQ(reader->GetTransitionOffset(777), 50331648u);
  EXPECT_EQ(cold->Size(), 3u);
  for (uint64_t index : {3, 4, 5}) EXPECT_NE(reader->MainCacheChunk(index)->GetErrorHandler(), nullptr);
  EXPECT_TRUE((log.Count("Switching to seq reader at offset 50331648 (migrated 3/3 chunks to cold cache)") > 0));

  // With nothing to migrate the asked offset is kept: off the cold cache's
  // chunks it means "at the read being served", on them it is exact.
  struct Case {
    bool cold;
    uint64_t asked, expected;
  } cases[] = {{false, 9000000, 123}, {true, 9000000, 123}, {true, 16777216, 16777216}};
  for (const Case& c : cases) {
    auto other = MakeReader(c.cold ? std::make_shared<ColdCache>(kChunk, 16, "x") : nullptr, false);
    other->SetTransitionOffset(c.asked);
    EXPECT_EQ(other->GetTransitionOffset(123), c.expected);
  }
}

// A chunk handed to the cold cache while still downloading goes on under
// a handler of its own: closing the reader must not stop it, since other
// readers of the object may promote it.
TEST_F(ClusterReaderTest, AMigratedDownloadOutlivesTheReadersError) {
  MakeObject(64 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 16, "s3://bucket/key");
  auto reader = MakeReader(cold, false);
  client_->hold = true;
  ASSERT_TRUE(reader->PrefetchRegion(3 * kChunk, kChunk));
  client_->AwaitWaiting(1);
  reader->SetTransitionOffset(0);
  std::shared_ptr<Chunk> migrated = reader->MainCacheChunk(3);
  ASSERT_TRUE(cold->Contains(3 * kChunk));
  reader->SetError();
  EXPECT_TRUE(migrated->IsUsable());
  client_->Release();
  reader->Pool()->WaitIdle();
  EXPECT_TRUE(migrated->IsComplete());
}

// Coverage-based switching: an evicted chunk read for at least the
// threshold share of its span asks for the switch; one barely read does not.
TEST_F(ClusterReaderTest, AWellReadEvictedChunkAsksForTheSwitch) {
  MakeObject(20 * kMiB);
  auto cold = std::make_shared<ColdCache>(kChunk, 16, "s3://bucket/key");
  auto reader = MakeReader(cold, false);
  for (uint64_t done = 0; done < kChunk;) {
    std::string piece = ReadAt(*reader, done, kMiB);
    ASSERT_FALSE(piece.empty());
    done += piece.size();
  }
  ASSERT_EQ(ReadAt(*reader, kChunk, 1).size(), 1u);
  reader->Pool()->WaitIdle();
  LogLines log;
  reader.reset();  // evicts both through the hook
  EXPECT_EQ(log.Count("Possible to switch to sequential reader"), 1);
  EXPECT_TRUE(cold->Contains(0));
  EXPECT_TRUE(cold->Contains(kChunk));
}

TEST_F(ClusterReaderTest, PrefetchersFollowRunsAndStridesIntoTheColdCache) {
  MakeObject(120 * kMiB);
  SetEnv("TAVO_CLR_PREFETCH", "1");
  struct Case {
    const char* what;
    std::vector<uint64_t> reads;
    uint64_t readLength;
    std::vector<uint64_t> prefetched;
  } cases[] = {
      {"a run of large reads", {0, 1, 2, 3}, kMiB, {4}},
      {"a run of small reads", {0, 1, 2, 3}, 4096, {}},
      {"strides of 3", {0, 3, 6, 9}, kMiB, {12}},
      {"a repeated index resets", {0, 1, 1, 2}, kMiB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cold = std::make_shared<ColdCache>(kChunk, 16, "s3://bucket/key");
    client_->fetches.clear();
    auto reader = MakeReader(cold);
    for (uint64_t index : c.reads) ASSERT_EQ(ReadAt(*reader, index * kChunk, c.readLength).size(), c.readLength);
    reader->Pool()->WaitIdle();
    std::vector<uint64_t> prefetched;
    for (uint64_t index = 0; index < 15; ++index)
      if (cold->Contains(index * kChunk)) prefetched.push_back(index);
    EXPECT_EQ(prefetched, c.prefetched);
  }
  // Without a cold cache the detector runs but fetches nothing ahead.
  client_->fetches.clear();
  auto reader = MakeReader();
  for (uint64_t index : {0, 1, 2, 3}) ASSERT_EQ(ReadAt(*reader, index * kChunk, kMiB).size(), kMiB);
  reader->Pool()->WaitIdle();
  EXPECT_EQ(client_->Fetches().size(), 4u);
  UnsetEnv("TAVO_CLR_PREFETCH");
}

}  // namespace
}  // namespace tavo::test
