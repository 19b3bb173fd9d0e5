// The skip-aware reader over an in-memory cloud, on a clock of the test's
// own: the window of read positions that sends wide jumps down the random
// path, the direct reads that turn it random, reads below its start that a
// cold cache holds, purged chunks near the start, and a read far ahead of
// the read-ahead, which must end as a direct read even without starvation
// detection; and the chunk a reader starts inside, which must leave once
// the stream has read the rest of it.
#include "readers/SkipAwareReader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "readers/ReaderClock.h"
#include "tests/read/LogLines.h"
#include "tests/readers/AdvancedClock.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 8388608;
constexpr uint64_t kMiB = 1048576;

using Reader = SkipAwareReader<MemoryClient>;

class SkipAwareReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseAdvancedClock();
  }
  void TearDown() override {
    reader_.reset();
    SetReaderClockForTesting(nullptr);
    UnsetEnv("TAVO_STARVED");
  }
  Reader& Make(uint64_t size, uint64_t start, uint64_t tokens, std::shared_ptr<ColdCache> cold = nullptr) {
    reader_.reset();
    client_ = std::make_shared<MemoryClient>();
    client_->size = size;
    info_ = tavo::test::ObjectInfo("bucket", "key", size, 0, "s3", "s3://bucket/key");
    tokens_.available = tokens;
    tokens_.returned = 0;
    reader_ = std::make_unique<Reader>(2, client_, info_, nullptr, start, size, &tokens_, std::move(cold), false,
                                       "skipAware");
    reader_->Start();
    return *reader_;
  }
  // One call, as the front end makes it: the bytes, "" for 0, or "<n>".
  std::string ReadOnce(uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    int64_t n = reader_->Read(out.data(), offset, length, false);
    if (n < 0) return "<" + std::to_string(n) + ">";
    return out.substr(0, static_cast<size_t>(n));
  }
  bool Fetched(uint64_t offset) {
    for (const auto& [first, length] : client_->Fetches())
      if (first == offset) return true;
    return false;
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
  DownloadTokens tokens_;
  std::unique_ptr<Reader> reader_;
};

TEST_F(SkipAwareReaderTest, ReadsSpreadOverMoreThan256MiBTakeTheRandomPath) {
  // Two chunks scheduled: reads further on find nothing yet (0), as long
  // as the window of the last 10 positions spans at most 256 MiB.
  Reader& reader = Make(400 * kMiB, 0, 2);
  LogLines log;
  EXPECT_EQ(ReadOnce(0, 100), Expected(0, 100));
  for (uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(ReadOnce(i * 32 * kMiB, 100), "") << i;
  EXPECT_EQ(log.Count("Fairly positive this is a random read"), 0);
  // The tenth position makes 288 MiB: a direct read, counted.
  EXPECT_EQ(ReadOnce(288 * kMiB, 100), Expected(288 * kMiB, 100));
  EXPECT_EQ(log.Count("Fairly positive this is a random read"), 1);
  EXPECT_TRUE(Fetched(288 * kMiB));
  EXPECT_EQ(reader.DirectReads(), 1u);
  EXPECT_FALSE(reader.InRandomMode());
}

TEST_F(SkipAwareReaderTest, TheSixthDirectReadAfterAFarJumpTurnsTheReaderRandom) {
  Reader& reader = Make(512 * kMiB, 0, 2);
  EXPECT_EQ(ReadOnce(0, 100), Expected(0, 100));
  uint64_t far = 300 * kMiB;
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(ReadOnce(far + i * kMiB, 10), Expected(far + i * kMiB, 10)) << i;
  EXPECT_FALSE(reader.InRandomMode());
  EXPECT_EQ(reader.GetTransitionOffset(0), 0u);
  EXPECT_EQ(ReadOnce(far + 5 * kMiB, 10), Expected(far + 5 * kMiB, 10));
  EXPECT_TRUE(reader.InRandomMode());
  EXPECT_EQ(reader.GetTransitionOffset(0), 1u);
  EXPECT_EQ(ReadOnce(kMiB, 10), Expected(kMiB, 10));  // random for good
}

TEST_F(SkipAwareReaderTest, AReadBelowTheStartThatTheColdCacheHoldsLeavesTheWindowAlone) {
  for (bool held : {true, false}) {
    auto cold = std::make_shared<ColdCache>(kChunk, 8, "s3://bucket/key");
    auto client = std::make_shared<MemoryClient>();
    client->size = 128 * kMiB;
    if (held) {
      auto chunk = ReaderCloud<MemoryClient>::MakeChunk(0, 0, kChunk, std::make_shared<QKStreamErrorHandler>());
      client->Fetch(chunk);
      cold->InsertChunk(0, chunk);
    }
    Reader& reader = Make(128 * kMiB, 64 * kMiB, 2, cold);
    EXPECT_EQ(ReadOnce(kMiB, 100), Expected(kMiB, 100));
    // An untouched window has no positions (its smallest is 0); a tracked
    // read below the last position counts as the last position again.
    EXPECT_EQ(reader.Cache().Tracker().Smallest(), held ? 0u : 64 * kMiB) << held;
  }
}

TEST_F(SkipAwareReaderTest, APurgedChunkCloseBelowTheStartIsNotCounted) {
  struct Case {
    uint64_t below;
    uint64_t counted;
  } cases[] = {{4 * kMiB, 0}, {8 * kMiB, 1}};
  for (const Case& c : cases) {
    Reader& reader = Make(128 * kMiB, 64 * kMiB, 2);
    LogLines log;
    uint64_t at = 64 * kMiB - c.below;
    EXPECT_EQ(ReadOnce(at, 10), Expected(at, 10));
    EXPECT_EQ(log.Count("is out of bounds due to purged chunk. Make a direct request."), 1) << c.below;
    EXPECT_EQ(reader.DirectReads(), c.counted) << c.below;
  }
}

TEST_F(SkipAwareReaderTest, AReadAheadOfTheReadAheadEndsAsADirectRead) {
  // Starvation detection on: after 500 ms without progress, direct and
  // random for good. Off: after the 2 s progress bound, direct, and the
  // reader stays sequential (it used to return 0 for ever).
  struct Case {
    const char* starved;
    int64_t boundMs;
    bool random;
  } cases[] = {{nullptr, 500, true}, {"off", 2000, false}};
  for (const Case& c : cases) {
    if (c.starved) SetEnv("TAVO_STARVED", c.starved);
    Reader& reader = Make(256 * kMiB, 0, 2);
    clockAdvance = 0;
    uint64_t at = 100 * kMiB;
    int calls = 0;
    std::string got;
    for (; calls < 100 && got.empty(); ++calls) {
      got = ReadOnce(at, 10);
      if (got.empty()) clockAdvance += 100000000;
    }
    EXPECT_EQ(got, Expected(at, 10)) << c.boundMs;
    // The first empty call starts the count; the bound must be passed
    // (the test's clock also moves with real time).
    EXPECT_GE(calls, static_cast<int>(c.boundMs / 100) + 1) << c.boundMs;
    EXPECT_LE(calls, static_cast<int>(c.boundMs / 100) + 2) << c.boundMs;
    EXPECT_EQ(reader.InRandomMode(), c.random) << c.boundMs;
    UnsetEnv("TAVO_STARVED");
  }
}

// A hybrid starts its skip-aware reader where its cluster reader stopped,
// inside a chunk whose first bytes the cluster reader served. That chunk
// never counted as read to its end: it held its bytes and its token until
// the window moved 128 MiB on. Now the stream's read to the chunk's end
// hands the token on, which schedules the next chunk, as for a reader
// that starts on a chunk edge.
TEST_F(SkipAwareReaderTest, TheChunkAReaderStartsInsideLeavesOnceTheRestIsRead) {
  for (uint64_t start : {uint64_t{0}, uint64_t{128 * 1024}}) {
    Make(64 * kMiB, start, 2);
    for (uint64_t at = start; at < kChunk;) {
      uint64_t length = std::min(kMiB, kChunk - at);
      std::string got = ReadOnce(at, length);
      ASSERT_TRUE(got.empty() || got == Expected(at, got.size())) << at;
      at += got.size();
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Fetched(2 * kChunk) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(Fetched(2 * kChunk)) << "start " << start;
  }
}

}  // namespace
}  // namespace tavo::test
