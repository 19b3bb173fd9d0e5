// The cluster reader's main cache with TAVO_CLR_CACHE_SZ=1 (a capacity of
// 2 chunks) and TAVO_SWITCH=1, both read once per process, so this program
// sets them before any reader. The cache's entry count grows by one when
// an index evicted among the last 16 comes back (the bytes held stay
// within the 2 chunks), shrinks back after 17 further evictions without a
// comeback and never below the configured size; an evicted chunk with no
// cold cache is cancelled and its stalled transfer stops.
#include <gtest/gtest.h>

#include "readers/ClusterReader.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;

struct SmallCache : ::testing::Environment {
  void SetUp() override {
    SetEnv("TAVO_CLR_CACHE_SZ", "1");
    SetEnv("TAVO_SWITCH", "1");
  }
};
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SmallCache);

using Reader = ClusterReader<MemoryClient>;

class ClusterReaderCapacity : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<MemoryClient>();
    client_->size = 64 * kChunk;
    info_ = tavo::test::ObjectInfo("bucket", "key", client_->size, 0, "s3", "");
    reader_ = std::make_unique<Reader>(1, client_, info_, nullptr, true, nullptr);
  }
  void ReadIndex(uint64_t index) {
    char byte = 0;
    ASSERT_EQ(reader_->Read(&byte, index * kChunk, 1, false), 1);
    EXPECT_EQ(byte, ByteAt(index * kChunk));
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(ClusterReaderCapacity, GrowsOnARevisitAndShrinksBackAfterSeventeenEvictions) {
  ASSERT_EQ(reader_->MainCacheCapacity(), 2u);
  // 2 fill the cache, 16 more evict indices 0-15 into the history.
  for (uint64_t index = 0; index < 18; ++index) ReadIndex(index);
  ReadIndex(0);
  EXPECT_EQ(reader_->MainCacheCapacity(), 3u);
  // The bytes stay within the configured 2 chunks: the comeback's own
  // insertion evicts, which refills the history.
  EXPECT_EQ(reader_->MainCacheSize(), 2u);
  for (uint64_t index = 20; index < 35; ++index) ReadIndex(index);
  EXPECT_EQ(reader_->MainCacheCapacity(), 3u);  // 16 evictions: not yet
  ReadIndex(35);
  EXPECT_EQ(reader_->MainCacheCapacity(), 2u);
  for (uint64_t index = 37; index < 63; ++index) ReadIndex(index);
  EXPECT_EQ(reader_->MainCacheCapacity(), 2u);  // never below the configured size
  reader_->Pool()->WaitIdle();
}

TEST_F(ClusterReaderCapacity, AnEvictedChunkWithoutAColdCacheIsCancelledAndStopsDownloading) {
  // Workers to spare beside the stalled transfer.
  reader_ = std::make_unique<Reader>(4, client_, info_, nullptr, true, nullptr);
  client_->hold = true;
  ASSERT_TRUE(reader_->PrefetchRegion(0, 4096));
  client_->AwaitWaiting(1);
  std::shared_ptr<Chunk> stalled = reader_->MainCacheChunk(0);
  {
    std::lock_guard<std::mutex> lock(client_->mutex);
    client_->hold = false;
  }
  ReadIndex(1);
  ReadIndex(2);
  EXPECT_TRUE(stalled->IsCancelled());
  reader_->Pool()->WaitIdle();
  std::lock_guard<std::mutex> lock(client_->mutex);
  EXPECT_EQ(client_->stopped, 1);
}

TEST_F(ClusterReaderCapacity, OnlyAReaderInsideAHybridTracksTheAccessPattern) {
  EXPECT_FALSE(reader_->HasTracker());
  Reader inside(1, client_, info_, nullptr, false, nullptr);
  EXPECT_TRUE(inside.HasTracker());
}

}  // namespace
}  // namespace tavo::test
