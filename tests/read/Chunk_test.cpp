// The chunk base through a ring-backed chunk: covered ranges, usability and
// the shared error flag, failed chunks, the response sink and the copy-out
// of a body delivered into a foreign buffer.
// Runs under ThreadSanitizer too (TAVO_TSAN_TEST).
#include "read/Chunk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read/RingChunk.h"

namespace {

constexpr uint32_t kMiB = 1048576;

std::shared_ptr<RingChunk> MakeChunk(uint64_t offset, uint64_t length,
                                     std::shared_ptr<QKStreamErrorHandler> handler = nullptr) {
  if (!handler) handler = std::make_shared<QKStreamErrorHandler>();
  return std::make_shared<RingChunk>(7, offset, length, handler, Chunk::kS3, kMiB, "S3Chunk");
}

std::shared_ptr<RingChunk> FilledChunk(uint64_t offset, const std::string& bytes) {
  auto chunk = MakeChunk(offset, bytes.size());
  chunk->Fill(bytes.data(), bytes.size());
  chunk->MarkComplete(bytes.size());
  return chunk;
}

}  // namespace

TEST(Chunk, ReadsRecordCoveredRangesMergedOnDemand) {
  struct Read {
    uint64_t position, length;
  };
  struct Case {
    std::vector<Read> reads;
    uint64_t covered;
    std::string text;
  } cases[] = {
      {{{0, 100}, {100, 200}}, 300, "{[0,300] , }"},            // touching ranges merge
      {{{0, 100}, {50, 30}}, 100, "{[0,100] , }"},              // contained: nothing recorded
      {{{200, 100}, {0, 250}}, 300, "{[0,300] , }"},            // overlapping, recorded in reverse
      {{{0, 10}, {20, 10}, {5, 20}}, 30, "{[0,30] , }"},        // one read bridges two records
      {{{0, 10}, {50, 10}}, 20, "{[0,10] , [50,60] , }"},
  };
  std::string bytes(400, 'b');
  for (const Case& c : cases) {
    auto chunk = FilledChunk(0, bytes);
    char buf[400];
    for (const Read& r : c.reads) ASSERT_EQ(chunk->Read(buf, r.position, r.length), int64_t(r.length));
    EXPECT_EQ(chunk->CoveredBytes(), c.covered) << c.text;
    EXPECT_EQ(chunk->CoveredRangesToString(), c.text);
    EXPECT_DOUBLE_EQ(chunk->GetCoverage(), double(c.covered) / 400);
  }
}

TEST(Chunk, RefusedReadRecordsNothingAndEmptyChunkContainsNothing) {
  auto chunk = FilledChunk(1000, std::string(100, 'x'));
  chunk->Cancel();
  char buf[10];
  EXPECT_EQ(chunk->Read(buf, 1000, 10), -1);
  EXPECT_EQ(chunk->CoveredBytes(), 0u);

  auto empty = MakeChunk(500, 0);
  EXPECT_EQ(empty->GetCoverage(), 0.0);
  for (uint64_t position : {0ull, 499ull, 500ull, 501ull}) EXPECT_FALSE(empty->Contains(position)) << position;
  EXPECT_TRUE(chunk->Contains(1000));
  EXPECT_TRUE(chunk->Contains(1099));
  EXPECT_FALSE(chunk->Contains(1100));
}

TEST(Chunk, ReaderErrorStopsEveryChunkUntilItGetsItsOwnHandler) {
  auto handler = std::make_shared<QKStreamErrorHandler>();
  auto a = MakeChunk(0, 10, handler);
  auto b = MakeChunk(10, 10, handler);
  a->Fill("0123456789", 10);
  a->MarkComplete(10);
  char buf[10];
  // Failing one chunk sets the shared flag: its sibling is unusable too.
  b->Fail();
  EXPECT_FALSE(a->IsUsable());
  EXPECT_EQ(a->Read(buf, 0, 10), -1);  // complete, yet refused
  a->ResetErrorHandler();
  EXPECT_TRUE(a->IsUsable());
  EXPECT_EQ(a->Read(buf, 0, 10), 10);
  EXPECT_FALSE(b->IsUsable());
  EXPECT_NE(a->Print(), b->Print());  // different handlers now
}

TEST(Chunk, FailedChunkServesWhatItHoldsWithoutWaiting) {
  auto chunk = MakeChunk(0, 1000);
  chunk->Fill(std::string(300, 'p').data(), 300);
  chunk->MarkFailed();
  chunk->Cancel();
  std::string buf(1000, '\0');
  EXPECT_EQ(chunk->Read(buf.data(), 0, 1000), 300);
  EXPECT_EQ(chunk->BlockingRead(buf.data(), 0, 1000), 300);  // returns at once
}

TEST(Chunk, CancelWakesBlockedReaderWhileReceivedBytesStayReadable) {
  auto chunk = MakeChunk(0, 2 * kMiB);
  auto sink = chunk->CreateResponseSink();
  ASSERT_TRUE(sink->Write("abcdef", 6));
  int64_t result = 0;
  std::thread reader([&] {
    std::string buf(kMiB, '\0');
    result = chunk->BlockingRead(buf.data(), 0, kMiB);
  });
  chunk->Cancel();
  reader.join();
  EXPECT_EQ(result, -1);
  char buf[6];
  EXPECT_EQ(chunk->pread(buf, 0, 6), 6);
  EXPECT_FALSE(sink->Write("g", 1));  // the transfer is told to stop
}

TEST(Chunk, EachAttemptRewritesTheChunkFromItsFirstByte) {
  auto chunk = MakeChunk(4096, 100);
  char buf[100];
  EXPECT_EQ(chunk->GetAvailableBytes(), 0u);
  EXPECT_EQ(chunk->pread(buf, 0, 100), 0);
  {
    auto first = chunk->CreateResponseSink();
    ASSERT_TRUE(first->Write("stale-bytes", 11));
  }
  EXPECT_EQ(chunk->GetAvailableBytes(), 11u);
  auto second = chunk->CreateResponseSink();
  EXPECT_EQ(chunk->GetAvailableBytes(), 0u);
  ASSERT_TRUE(second->Write("fresh", 5));
  chunk->MarkComplete(5);  // the stream is the ring's own: nothing copied
  EXPECT_EQ(chunk->GetAvailableBytes(), 5u);
  EXPECT_EQ(chunk->Read(buf, 4096, 100), 5);
  EXPECT_EQ(std::string(buf, 5), "fresh");
  EXPECT_TRUE(chunk->IsComplete());
}

TEST(Chunk, MarkCompleteCopiesABodyDeliveredIntoAForeignBuffer) {
  std::string body(3 * 524288 + 17, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 253);
  auto chunk = MakeChunk(0, body.size());
  auto sink = chunk->CreateResponseSink();
  chunk->ResponseStream()->rdbuf(new std::stringbuf(body));
  EXPECT_EQ(chunk->GetAvailableBytes(), 0u);  // nothing visible before completion
  chunk->MarkComplete(body.size());
  ASSERT_EQ(chunk->GetAvailableBytes(), body.size());
  std::string got(body.size(), '\0');
  EXPECT_EQ(chunk->Read(got.data(), 0, got.size()), int64_t(body.size()));
  EXPECT_TRUE(got == body);
}

namespace {
// Array allocations of this size fail on the thread that sets it: the
// ring's blocks are the only ones of an odd size like 4099.
thread_local size_t failArraysOfSize = 0;
}  // namespace

void* operator new[](size_t size) {
  if (size == failArraysOfSize) throw std::bad_alloc();
  if (void* p = malloc(size)) return p;
  throw std::bad_alloc();
}
void operator delete[](void* p) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

// A failed block allocation used to throw out of the transfer's callback.
TEST(Chunk, SinkThatCannotGrowTheRingFailsTheChunkAndStopsTheTransfer) {
  auto handler = std::make_shared<QKStreamErrorHandler>();
  auto chunk = std::make_shared<RingChunk>(7, 0, 10000, handler, Chunk::kS3, 4099, "S3Chunk");
  auto sink = chunk->CreateResponseSink();
  std::string first(4000, 'f');
  ASSERT_TRUE(sink->Write(first.data(), first.size()));
  int64_t result = 0;
  std::thread reader([&] {
    std::string buf(5000, '\0');
    result = chunk->BlockingRead(buf.data(), 0, 5000);
  });
  failArraysOfSize = 4099;
  EXPECT_FALSE(sink->Write(std::string(200, 's').data(), 200));  // needs a second block
  failArraysOfSize = 0;
  reader.join();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(handler->HasError());
  EXPECT_TRUE(chunk->IsCancelled());
  // The ring is as it was before the failed write.
  EXPECT_EQ(chunk->GetAvailableBytes(), 4000u);
  EXPECT_EQ(chunk->Buffer().Capacity(), 4099u);
}
