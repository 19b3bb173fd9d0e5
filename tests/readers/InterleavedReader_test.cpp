// The interleaved reader over an in-memory cloud, on a clock of the test's
// own: when a far read splits its segment, when the predictor calls it
// random, when direct reads turn the reader random, the starvation switch,
// purged chunks near the start after the tree ran empty, the 2 s progress
// wait, a persistent download failure, interleaved streams read side by
// side, the chunk a reader starts inside, and the diagnostics text.
#include "readers/InterleavedReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "readers/ReaderClock.h"
#include "tests/read/LogLines.h"
#include "tests/readers/AdvancedClock.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;
constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kSplit = 524288;  // the default split threshold

using Reader = InterleavedReader<MemoryClient>;

class InterleavedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAdvancedClock();
  }
  void TearDown() override {
    reader_.reset();
    SetReaderClockForTesting(nullptr);
  }
  Reader& Make(uint64_t size, uint64_t start = 0, uint64_t tokens = 8) {
    reader_.reset();
    client_ = std::make_shared<MemoryClient>();
    client_->size = size;
    info_ = tavo::test::ObjectInfo("bucket", "key", size, 0, "s3", "s3://bucket/key");
    tokens_.available = tokens;
    tokens_.returned = 0;
    reader_ = std::make_unique<Reader>(2, client_, info_, nullptr, start, size, &tokens_, nullptr, false, "ilvd");
    reader_->Start();
    return *reader_;
  }
  // As the read front end does: calls again while a call returns 0 (the
  // test's clock moving 100 ms each time); the bytes read, or the first
  // negative result as text.
  std::string ReadLoop(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    uint64_t done = 0;
    for (int calls = 0; done < length && calls < 1000; ++calls) {
      int64_t n = reader_->Read(out.data() + done, offset + done, length - done, false);
      if (n < 0) return out.substr(0, done) + "<" + std::to_string(n) + ">";
      if (n == 0) clockAdvance += 100000000;
      done += static_cast<uint64_t>(n);
    }
    return out.substr(0, done);
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  DownloadTokens tokens_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(InterleavedReaderTest, AReadOneBytePastTheThresholdSplitsTheSegment) {
  Reader& reader = Make(64 * kMiB);
  LogLines log;
  ASSERT_TRUE(ReadLoop(0, 100) == Expected(0, 100));
  ASSERT_TRUE(ReadLoop(100 + kSplit, 10) == Expected(100 + kSplit, 10));  // exactly the threshold
  EXPECT_EQ(reader.SegmentCount(), 1u);
  uint64_t far = 110 + kSplit + kSplit + 1;
  ASSERT_TRUE(ReadLoop(far, 10) == Expected(far, 10));
  EXPECT_EQ(reader.SegmentCount(), 2u);
  std::string mitosis = "] Mitosis: [0,67108863] -> [0," + std::to_string(far - 1) + "]  -  [" +
                        std::to_string(far) + ",67108863]";
  EXPECT_EQ(log.Count(mitosis), 1) << log.Text();
  ASSERT_TRUE(ReadLoop(50, 10) == Expected(50, 10));  // backwards never splits
  EXPECT_EQ(reader.SegmentCount(), 2u);
  EXPECT_FALSE(reader.InRandomMode());
}

TEST_F(InterleavedReaderTest, ThePredictorSendsOffGridJumpsDirect) {
  Reader& reader = Make(64 * kMiB);
  ASSERT_TRUE(ReadLoop(0, 10) == Expected(0, 10));
  ASSERT_TRUE(ReadLoop(40 * kMiB, 10) == Expected(40 * kMiB, 10));  // one segment: always splits
  reader.RecordSegmentLength(8 * kMiB);
  EXPECT_EQ(reader.EstimatedSegmentSize(), 0u);  // one sighting sets nothing
  reader.RecordSegmentLength(8 * kMiB);
  ASSERT_EQ(reader.EstimatedSegmentSize(), 8 * kMiB);
  LogLines log;
  ASSERT_TRUE(ReadLoop(24 * kMiB, 10) == Expected(24 * kMiB, 10));
  EXPECT_EQ(reader.SegmentCount(), 3u);
  ASSERT_TRUE(ReadLoop(25 * kMiB, 10) == Expected(25 * kMiB, 10));
  EXPECT_EQ(reader.SegmentCount(), 3u);
  EXPECT_EQ(log.Count("Predictor says read @ 26214400 is random! Estimated segment size: 8388608"), 1);
  EXPECT_EQ(log.Count("Fairly positive this is a random read"), 1);

  // Two frequent lengths narrow the estimate to their common divisor.
  reader.RecordSegmentLength(12 * kMiB);
  reader.RecordSegmentLength(12 * kMiB);
  EXPECT_EQ(reader.EstimatedSegmentSize(), 4 * kMiB);
}

TEST_F(InterleavedReaderTest, TheSixthCountedDirectReadInARowTurnsTheReaderRandom) {
  Reader& reader = Make(64 * kMiB, 32 * kMiB);
  ASSERT_TRUE(ReadLoop(32 * kMiB, 10) == Expected(32 * kMiB, 10));
  // Below the only segment: each read is served directly and counted.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ReadLoop(i * kMiB, 10) == Expected(i * kMiB, 10));
  EXPECT_FALSE(reader.InRandomMode());
  ASSERT_TRUE(ReadLoop(32 * kMiB + 10, 10) == Expected(32 * kMiB + 10, 10));  // a segment read starts again
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(ReadLoop(i * kMiB, 10) == Expected(i * kMiB, 10));
  EXPECT_FALSE(reader.InRandomMode());
  ASSERT_TRUE(ReadLoop(6 * kMiB, 10) == Expected(6 * kMiB, 10));
  EXPECT_TRUE(reader.InRandomMode());
  EXPECT_EQ(reader.GetTransitionOffset(0), 1u);
}

TEST(InterleavedReaderSettings, StarvationCheckIsOffOnlyForAZeroOrOff) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {{"0", false}, {"10", false}, {"off", false}, {"offline", false},
               {"1", true},  {"on", true},  {"", true},     {nullptr, true}};
  for (const Case& c : cases) EXPECT_EQ(StarvationCheckFromText(c.text), c.on) << (c.text ? c.text : "unset");
}

TEST_F(InterleavedReaderTest, APurgedChunkJustBelowTheStartIsNotCountedAfterAReset) {
  // The one segment [16 MiB, 24 MiB) read through retires; the next read
  // finds the tree empty and starts again at 16 MiB.
  struct Case {
    uint64_t below;
    uint64_t counted;
  } cases[] = {{4 * kMiB, 0}, {8 * kMiB, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.below);
    Reader& reader = Make(24 * kMiB, 16 * kMiB);
    ASSERT_TRUE(ReadLoop(16 * kMiB, kChunk) == Expected(16 * kMiB, kChunk));
    EXPECT_EQ(reader.SegmentCount(), 0u);
    LogLines log;
    uint64_t offset = 16 * kMiB - c.below;
    ASSERT_TRUE(ReadLoop(offset, 10) == Expected(offset, 10));
    EXPECT_EQ(log.Count("Tree empty, resetting reader state and creating new segment [16777216, 25165824]"), 1);
    EXPECT_EQ(log.Count("Read out of bounds due to purged chunk. Make a direct request."), 1);
    EXPECT_EQ(reader.DirectReads(), c.counted);
    EXPECT_EQ(reader.SegmentCount(), 1u);
  }
}

TEST_F(InterleavedReaderTest, NoProgressWithinTwoSecondsTurnsTheReaderRandom) {
  Reader& reader = Make(64 * kMiB, 0, 0);  // no tokens: the segment never starts
  std::string got;
  std::thread waiting([&] { got = ReadLoop(100, 10); });
  while (!reader.InRandomMode()) {
    clockAdvance += 500000000;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  waiting.join();
  EXPECT_TRUE(got == Expected(100, 10));
  EXPECT_EQ(reader.GetTransitionOffset(0), 1u);
  ASSERT_TRUE(ReadLoop(kChunk * 3, 10) == Expected(kChunk * 3, 10));  // direct from now on
}

TEST_F(InterleavedReaderTest, APersistentFailureGivesTheBytesBeforeItThenAnError) {
  Make(40 * kMiB);
  client_->failFrom = 3 * kChunk;
  // A program's 1 MiB reads, up to the first that fails.
  uint64_t offset = 0;
  std::string last;
  for (; offset < 40 * kMiB; offset += kMiB) {
    last = ReadLoop(offset, kMiB);
    if (last != Expected(offset, kMiB)) break;
  }
  EXPECT_EQ(offset, 3 * kChunk);
  EXPECT_EQ(last, "<-1>");
  EXPECT_TRUE(reader_->InRandomMode());
}

TEST_F(InterleavedReaderTest, InterleavedStreamsEachReadFrontToBack) {
  constexpr uint64_t kQuarter = 4 * kChunk;
  Reader& reader = Make(4 * kQuarter, 0, 16);
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (uint64_t q = 0; q < 4; ++q)
    threads.emplace_back([&, q] {
      std::string& out = got[q];
      out.assign(kQuarter, '\0');
      uint64_t done = 0;
      while (done < kQuarter) {
        uint64_t piece = std::min<uint64_t>(kMiB, kQuarter - done);
        int64_t n = reader.Read(out.data() + done, q * kQuarter + done, piece, false);
        if (n < 0) return;
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        done += static_cast<uint64_t>(std::max<int64_t>(n, 0));
      }
    });
  for (auto& t : threads) t.join();
  for (uint64_t q = 0; q < 4; ++q) EXPECT_TRUE(got[q] == Expected(q * kQuarter, kQuarter)) << q;
  // Each chunk came down once.
  std::vector<std::pair<uint64_t, uint64_t>> fetches = client_->Fetches();
  EXPECT_EQ(fetches.size(), 16u);
}

// A hybrid starts its interleaved reader where its cluster reader stopped,
// inside a chunk whose first bytes the cluster reader served. That chunk
// never counted as read to its end and kept its token; now reading the
// rest of it hands the token on, which schedules the chunk after the two
// the reader began with, as for a reader that starts on a chunk edge.
TEST_F(InterleavedReaderTest, TheChunkAReaderStartsInsideLeavesOnceTheRestIsRead) {
  for (uint64_t start : {uint64_t{0}, uint64_t{128 * 1024}}) {
    Make(64 * kMiB, start, 2);
    for (uint64_t at = start; at < kChunk; at += kMiB - at % kMiB)
      ASSERT_EQ(ReadLoop(at, kMiB - at % kMiB), Expected(at, kMiB - at % kMiB)) << at;
    auto third = [&] {
      for (const auto& [first, length] : client_->Fetches())
        if (first == 2 * kChunk) return true;
      return false;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!third() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(third()) << "start " << start;
  }
}

TEST_F(InterleavedReaderTest, TheDiagnosticsTextShowsSegmentsAndCache) {
  Reader& reader = Make(16 * kMiB);
  ASSERT_TRUE(ReadLoop(0, 10) == Expected(0, 10));
  std::string tree = reader.DescribeSegments();
  EXPECT_EQ(tree,
            "Tree content:\n0 (0MiB) - 16777215(16MiB)  size: 16MiB   :  [0,16777215]  tokens: 0  fully scheduled: "
            "1  active: 1  LOR: 10  RAO: 16777216  bytes served: 10\n");
  EXPECT_EQ(Reader::DescribeObjectInfo(info_), "File: bucket/key  Filesize: 16777216  Flags: 0\n");
  EXPECT_EQ(reader.Cache().Dump().rfind("IC  size: 2  cTokens: 2  LO: 16777215\n{0}  id: 0", 0), 0u);
}

}  // namespace
}  // namespace tavo::test
