// The wrapper chunks: a combo of parts with one span, and the tracked
// wrapper of the interval cache.
// Runs under ThreadSanitizer too (TAVO_TSAN_TEST).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "read/ComboChunk.h"
#include "read/RingChunk.h"
#include "read/TrackedChunk.h"
#include "tests/read/LogLines.h"

namespace {

constexpr uint64_t kMiB = 1048576;

std::shared_ptr<RingChunk> Part(uint64_t id, uint64_t offset, uint64_t length, char fill,
                                std::shared_ptr<QKStreamErrorHandler> handler = nullptr) {
  if (!handler) handler = std::make_shared<QKStreamErrorHandler>();
  auto chunk = std::make_shared<RingChunk>(id, offset, length, handler, Chunk::kS3, 1048576, "S3Chunk");
  std::string bytes(length, fill);
  chunk->Fill(bytes.data(), bytes.size());
  chunk->MarkComplete(length);
  return chunk;
}

}  // namespace

TEST(ComboChunk, PartsAddedOutOfOrderSpanBothAndAReadCrossesThem) {
  LogLines log;
  auto high = Part(1, 8 * kMiB, 8 * kMiB, 'h');
  auto low = Part(0, 0, 8 * kMiB, 'l');
  auto combo = std::make_shared<ComboChunk>(9, high, low);
  EXPECT_EQ(combo->GetOffset(), 0u);
  EXPECT_EQ(combo->GetLength(), 16 * kMiB);
  EXPECT_EQ(combo->GetErrorHandler(), low->GetErrorHandler());  // the second part's

  std::string buf(kMiB, '\0');
  ASSERT_EQ(combo->Read(buf.data(), 7 * kMiB + kMiB / 2, kMiB), int64_t(kMiB));
  EXPECT_EQ(buf, std::string(kMiB / 2, 'l') + std::string(kMiB / 2, 'h'));
  EXPECT_EQ(log.Count("Chunk 0: Normalizing length to 524288 - chunk offset:0"), 1);
  EXPECT_EQ(log.Count("Normalizing"), 1);
  EXPECT_EQ(combo->GetReadBytes(), kMiB);  // recorded by the parts
  EXPECT_EQ(combo->CoveredBytes(), 0u);
  EXPECT_TRUE(combo->IsComplete());
}

TEST(ComboChunk, EmptyFirstPartDuplicateOffsetAndColdLevel) {
  auto only = Part(3, 4 * kMiB, kMiB, 'o');
  only->SetCacheLevel(Chunk::kColdCache);
  ComboChunk combo(1, nullptr, only);
  EXPECT_EQ(combo.GetOffset(), 4 * kMiB);
  EXPECT_EQ(combo.GetLength(), kMiB);
  EXPECT_EQ(combo.GetCacheLevel(), Chunk::kColdCache);
  EXPECT_FALSE(combo.AddChunk(Part(4, 4 * kMiB, 2 * kMiB, 'x')));
  EXPECT_EQ(combo.GetLength(), kMiB);  // the first part stays
  char byte;
  EXPECT_EQ(combo.Read(&byte, 4 * kMiB, 1), 1);
  EXPECT_EQ(byte, 'o');
}

// The empty combo has no handler of its own: testing or failing it used to
// dereference null. No handler means no error.
TEST(ComboChunk, EmptyComboWithoutHandlerIsUsableAndCanBeFailed) {
  ComboChunk combo(5);
  EXPECT_TRUE(combo.IsUsable());
  EXPECT_TRUE(combo.IsComplete());  // no parts
  auto part = Part(6, 0, 100, 'p');
  EXPECT_TRUE(combo.AddChunk(part));
  combo.Fail();
  EXPECT_TRUE(combo.IsCancelled());
  EXPECT_FALSE(part->IsUsable());  // the part's own handler got the error
  EXPECT_EQ(combo.Print().rfind("ComboChunk[wrapper: 0x0, chunk[0]: 0x", 0), 0u);
}

TEST(ComboChunk, ReadHidesPartErrorsAndCancelWakesBlockedParts) {
  auto a = Part(0, 0, 100, 'a');
  auto b = std::make_shared<RingChunk>(1, 100, 100, std::make_shared<QKStreamErrorHandler>(), Chunk::kS3, 1048576,
                                       "S3Chunk");
  auto combo = std::make_shared<ComboChunk>(2, a, b);
  char buf[200];
  EXPECT_EQ(combo->Read(buf, 50, 150), 50);  // b holds nothing yet

  int64_t result = -2;
  std::thread reader([&] { result = combo->BlockingRead(buf, 100, 100); });
  EXPECT_FALSE(combo->IsCancelled());
  combo->Cancel();  // reaches b, whose ring wakes the reader
  reader.join();
  EXPECT_EQ(result, 0);  // never negative
  EXPECT_TRUE(a->IsCancelled());
  combo->ClearCancel();
  EXPECT_FALSE(combo->IsCancelled());
  EXPECT_EQ(combo->Read(buf, 0, 10), 10);
}

TEST(TrackedChunk, ForwardsReadsAndDroppingItCancelsTheWrappedChunk) {
  auto wrapped = Part(8, 1000, 100, 'w');
  {
    TrackedChunk tracked(wrapped);
    EXPECT_EQ(tracked.GetKind(), Chunk::kTracked);
    EXPECT_EQ(tracked.GetOffset(), 1000u);
    char buf[10];
    EXPECT_EQ(tracked.Read(buf, 1010, 10), 10);
    EXPECT_EQ(wrapped->CoveredBytes(), 10u);  // recorded by the wrapped chunk
    tracked.SetOrigin(Chunk::kFromDiskCache);
    EXPECT_EQ(wrapped->GetOrigin(), Chunk::kFromDiskCache);
    tracked.ResetErrorHandler();
    EXPECT_EQ(tracked.GetErrorHandler(), wrapped->GetErrorHandler());  // one new handler for both
    EXPECT_FALSE(wrapped->IsCancelled());
  }
  EXPECT_TRUE(wrapped->IsCancelled());  // though the test still holds it
}

TEST(TrackedChunk, FailReachesTheWrappedChunk) {
  auto wrapped = Part(8, 0, 10, 'w');
  TrackedChunk tracked(wrapped);
  tracked.Fail();
  EXPECT_FALSE(wrapped->IsUsable());
  EXPECT_TRUE(tracked.IsCancelled());
  EXPECT_EQ(tracked.Print().rfind("TrackedChunk[wrapper: 0x", 0), 0u);
}
