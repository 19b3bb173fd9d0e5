// The read-ahead segment over an interval cache on an in-memory cloud:
// one token per scheduled chunk, already cached chunks walked over for
// free, a segment without tokens waiting for some, tokens back from chunks
// read to their end, the split rules, a range's last byte served, and the
// window of chunks a stream of an ordinary open holds, which follows its
// reads also when they jump past it.
#include "readers/RemoteDataSegment.h"

#include <gtest/gtest.h>

#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;

using Cache = IntervalCache<MemoryClient>;
using Segment = RemoteDataSegment<MemoryClient>;

class RemoteDataSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<MemoryClient>();
    client_->size = kSize;
    info_ = tavo::test::ObjectInfo("bucket", "key", kSize, 0, "s3", "s3://bucket/key");
    tokens_.available = 0;
    cache_ = std::make_unique<Cache>(2, client_, info_, nullptr, &tokens_, 0, nullptr, "ilvd");
  }
  std::string ReadAll(Segment& segment, uint64_t offset, uint64_t length, bool& fullyServed) {
    std::string out(length, '\0');
    uint64_t done = 0;
    while (done < length) {
      int64_t n = segment.Read(out.data() + done, offset + done, length - done, fullyServed);
      if (n <= 0) return "read returned " + std::to_string(n);
      done += static_cast<uint64_t>(n);
    }
    return out;
  }

  static constexpr uint64_t kSize = 10 * kChunk;
  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  DownloadTokens tokens_;
  std::unique_ptr<Cache> cache_;
};

TEST_F(RemoteDataSegmentTest, EachScheduledChunkSpendsOneTokenAndCachedOnesAreFree) {
  uint64_t length = 0;
  (void)cache_->Fill(kChunk, length, false);  // chunk 1 is there already
  Segment segment(cache_.get(), 0, kSize - 1, 3);
  EXPECT_EQ(segment.Tokens(), 0u);
  EXPECT_EQ(segment.Rao(), 4 * kChunk);  // chunks 0, 2 and 3 scheduled, 1 walked over
  EXPECT_TRUE(segment.Active());
  EXPECT_EQ(segment.Progress(), 4 * kChunk);
  EXPECT_FALSE(segment.FullyScheduled());
  EXPECT_FALSE(cache_->GetChunk(0)->IsPrefetched());
  EXPECT_TRUE(cache_->GetChunk(2)->IsPrefetched());

  // A chunk read to its end gives its token back, plus one available, and
  // the segment reads ahead with both.
  tokens_.available = 1;
  bool fullyServed = false;
  ASSERT_TRUE(ReadAll(segment, 0, kChunk, fullyServed) == Expected(0, kChunk));
  EXPECT_EQ(segment.Rao(), 6 * kChunk);
  EXPECT_EQ(segment.Lor(), kChunk);
  EXPECT_FALSE(fullyServed);
}

TEST_F(RemoteDataSegmentTest, ASegmentWithoutTokensWaitsAndAnEmptyOneIsDone) {
  Segment waiting(cache_.get(), 2 * kChunk, kSize - 1, 0);
  EXPECT_FALSE(waiting.Active());
  EXPECT_FALSE(waiting.FullyScheduled());
  EXPECT_EQ(waiting.Rao(), 2 * kChunk);
  waiting.AcceptTokens(1);
  EXPECT_TRUE(cache_->GetChunk(2));
  EXPECT_EQ(waiting.Progress(), 3 * kChunk);

  Segment empty(cache_.get(), 5, 4, 2);
  EXPECT_TRUE(empty.FullyScheduled());
  EXPECT_EQ(empty.Tokens(), 2u);
  empty.PassSurplusTokens();  // no next: to the stream's record
  EXPECT_EQ(empty.Tokens(), 0u);
  EXPECT_EQ(tokens_.returned.load(), 2u);
}

TEST_F(RemoteDataSegmentTest, SplitPastTheReadAheadMovesEveryTokenAndStartsActive) {
  // Fully scheduled with tokens to spare.
  Segment old(cache_.get(), 0, 3 * kChunk - 1, 5);
  ASSERT_TRUE(old.FullyScheduled());
  ASSERT_EQ(old.Tokens(), 2u);
  std::shared_ptr<Segment> made = Segment::Split(old, kChunk + 10);
  EXPECT_EQ(old.End(), kChunk + 9);
  EXPECT_EQ(old.Tokens(), 0u);
  EXPECT_EQ(made->Start(), kChunk + 10);
  EXPECT_EQ(made->End(), 3 * kChunk - 1);
  EXPECT_EQ(made->Tokens(), 2u);  // its chunks were cached: nothing spent
  EXPECT_TRUE(made->Active());
  EXPECT_EQ(old.Next(), made.get());
  EXPECT_EQ(made->Prev(), &old);
  made->Retire();
  EXPECT_EQ(old.Next(), nullptr);
  EXPECT_EQ(tokens_.returned.load(), 2u);
}

TEST_F(RemoteDataSegmentTest, SplitAheadOfTheReadAheadLeavesTheOldPartItsTokens) {
  Segment old(cache_.get(), 0, kSize - 1, 1);
  std::shared_ptr<Segment> made = Segment::Split(old, 5 * kChunk);
  EXPECT_FALSE(old.FullyScheduled());
  EXPECT_EQ(made->Tokens(), 0u);
  EXPECT_FALSE(made->Active());
  EXPECT_EQ(made->Rao(), 5 * kChunk);
  EXPECT_FALSE(cache_->GetChunk(5));
}

TEST_F(RemoteDataSegmentTest, TheRangesLastByteIsServedBeforeTheSegmentIsDone) {
  Segment segment(cache_.get(), kChunk, 2 * kChunk - 1, 2);
  bool fullyServed = false;
  ASSERT_TRUE(ReadAll(segment, kChunk, kChunk - 1, fullyServed) == Expected(kChunk, kChunk - 1));
  EXPECT_FALSE(fullyServed);
  ASSERT_TRUE(ReadAll(segment, 2 * kChunk - 1, 1, fullyServed) == Expected(2 * kChunk - 1, 1));
  EXPECT_TRUE(fullyServed);
  // Consumption past the end counts only up to it; beyond it, nothing.
  Segment other(cache_.get(), 0, 99, 0);
  other.MarkConsumed(50, 100, fullyServed);
  EXPECT_EQ(other.BytesServed(), 50u);
  other.MarkConsumed(200, 10, fullyServed);
  EXPECT_EQ(other.BytesServed(), 50u);
  EXPECT_EQ(other.Lor(), 100u);
}

// Tokens enough for every chunk, as an ordinary open has, but a window of
// three: the stream never holds more than three chunks, however far ahead
// its tokens would reach, and still serves every byte in order.
TEST_F(RemoteDataSegmentTest, AWindowedStreamHoldsNoMoreChunksThanItsWindow) {
  tokens_.chunkWindow = 3;
  Segment segment(cache_.get(), 0, kSize - 1, 10);
  EXPECT_EQ(cache_->GetChunkCount(), 3u);
  EXPECT_EQ(segment.Rao(), 3 * kChunk);
  EXPECT_EQ(segment.Tokens(), 7u);
  EXPECT_FALSE(segment.FullyScheduled());
  bool fullyServed = false;
  const uint64_t step = kChunk / 4;
  for (uint64_t at = 0; at < kSize; at += step) {
    ASSERT_TRUE(ReadAll(segment, at, step, fullyServed) == Expected(at, step)) << at;
    ASSERT_LE(cache_->GetChunkCount(), 3u) << at;
  }
  EXPECT_TRUE(fullyServed);
  EXPECT_TRUE(segment.FullyScheduled());
}

// A read that jumps past everything a windowed stream scheduled finds its
// chunk scheduled, whether the segment sees the read itself or is told of
// it first; the chunks it jumped over are not fetched.
TEST_F(RemoteDataSegmentTest, AReadPastTheWindowFindsItsChunkScheduled) {
  const uint64_t at = 6 * kChunk + 5;
  for (bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "noted first" : "read");
    SetUp();
    tokens_.chunkWindow = 2;
    Segment segment(cache_.get(), 0, kSize - 1, 10);
    if (noted) {
      segment.NoteRead(at, 10);
      EXPECT_TRUE(cache_->GetChunk(6));
    }
    bool fullyServed = false;
    EXPECT_TRUE(ReadAll(segment, at, 10, fullyServed) == Expected(at, 10));
    for (uint64_t skipped = 2; skipped < 6; ++skipped) EXPECT_FALSE(cache_->GetChunk(skipped)) << skipped;
    EXPECT_EQ(segment.Rao(), 8 * kChunk);  // chunks 6 and 7: the window from the read on
  }
}

}  // namespace
}  // namespace tavo::test
