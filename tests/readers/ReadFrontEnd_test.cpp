// The read front end's settings and loops over an in-memory cloud: the
// reader types, threads, tokens and thresholds the environment gives, the
// cluster tunables' rules, reader ids and diagnostics pieces, the clamps
// at the object's end, Seek, the shared-pool plan, and the error and
// end-of-data results the program sees.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "readers/ClusterTunables.h"
#include "readers/RemoteObjectStreamer.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(ReadSettings, ReaderTypes) {
  // The profile is judged first, whatever its case: hpc gives 257 even with reader 8, which alone
  // gives 1. A profile it doesn't know leaves the choice to the reader number. An unset, unknown
  // or non-numeric reader falls back to 260.
  struct Case {
    const char* profile;
    const char* reader;
    int type;
  } cases[] = {
      {nullptr, nullptr, 260}, {"hpc", "8", 257},    {"HPC", nullptr, 257}, {"Direct", "5", 1},
      {"other", "5", 257},     {nullptr, "1", 3},    {nullptr, "2", 2},     {nullptr, "3", 4},
      {nullptr, "4", 258},     {nullptr, "6", 260},  {nullptr, "7", 259},   {nullptr, "8", 1},
      {nullptr, "9", 260},     {nullptr, "x", 260},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile ? c.profile : "-") + "/" + (c.reader ? c.reader : "-"));
    EXPECT_EQ(ReaderTypeFromText(c.profile, c.reader), c.type);
  }
  EXPECT_STREQ(ReaderTypeName(259), "hybrid_skip_clst");
  // Type 1 is a real choice (reader 8, or the Direct profile), yet it has no name of its own.
  EXPECT_STREQ(ReaderTypeName(1), "unknown");
}

TEST(ReadSettings, NumbersAndTheirClamps) {
  // HEAD_THREADS is used as given, but a pool needs one worker.
  EXPECT_EQ(HeadThreadsFromText("3"), 3);
  EXPECT_EQ(HeadThreadsFromText("0"), 1);
  EXPECT_EQ(HeadThreadsFromText("-4"), 1);
  // Two ways to reach 2000: 500 is a valid number raised to the floor, while x is no number and
  // takes the default.
  EXPECT_EQ(SlowThresholdFromText("500"), 2000);
  EXPECT_EQ(SlowThresholdFromText("x"), 2000);
  EXPECT_EQ(SlowThresholdFromText("4000"), 4000);
  EXPECT_EQ(DiagnosticsDurationFromText("x"), 0);
  // A negative duration becomes -1, whatever its size; text that is no number gives 0 instead.
  EXPECT_EQ(DiagnosticsDurationFromText("-7"), -1);
  EXPECT_EQ(DiagnosticsDurationFromText("1234"), 1234);
}

// The reserve is moved out of the available tokens, not added to them, so the two sum to the given
// count in each row: 128 = 116 + 12. The rows fit a tenth of the tokens, held between 4 and 24,
// and no more than there are: 30 gives 4, 12800 gives 24, and 2 or 4 tokens all go to the reserve.
TEST(ReadSettings, TokenReserve) {
  struct Case {
    uint64_t tokens, available, reserve;
  } cases[] = {{128, 116, 12}, {12800, 12776, 24}, {2, 0, 2}, {30, 26, 4}, {4, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tokens);
    DownloadTokens tokens;
    tokens.available = c.tokens;
    ApplyTokenReserve(tokens);
    EXPECT_EQ(tokens.available.load(), c.available);
    EXPECT_EQ(tokens.reserve.load(), c.reserve);
  }
  EXPECT_EQ(DownloadTokensFromText("1"), 2u);
}

// Numbers out of range are clamped to the nearest bound, and text that is no number takes the
// default: a cache size of 0 becomes 2, but abc becomes 32.
TEST(ReadSettings, ClusterTunables) {
  EXPECT_EQ(ClusterCacheSizeFromText("0"), 2u);
  EXPECT_EQ(ClusterCacheSizeFromText("99999"), 12800u);
  EXPECT_EQ(ClusterCacheSizeFromText("abc"), 32u);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("0.05"), 0.1);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("7"), 1.0);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("x"), 0.5);
  EXPECT_EQ(DetectWindowFromText("3"), 10u);
  EXPECT_EQ(DetectWindowFromText(nullptr), 20u);
  EXPECT_EQ(DetectCheckFrequencyFromText("0"), 1u);
  EXPECT_EQ(DetectCheckFrequencyFromText("80"), 50u);
  // The arguments after the text are the default and the lower bound; the upper bound is 1.0.
  EXPECT_DOUBLE_EQ(DetectThresholdFromText("0.2", 0.85, 0.5), 0.5);
  EXPECT_DOUBLE_EQ(DetectThresholdFromText("x", 0.65, 0.3), 0.65);
  // A number too large for a double counts as too big, not as unreadable: it ends at 1.0, not at
  // the default 0.5.
  EXPECT_DOUBLE_EQ(DetectThresholdFromText("1e999", 0.5, 0.1), 1.0);
  EXPECT_TRUE(SwitchEnabledFromText("1"));
  EXPECT_FALSE(SwitchEnabledFromText("0"));
  // The switch wants a nonzero number, so a word such as on leaves it off.
  EXPECT_FALSE(SwitchEnabledFromText("on"));
  // This value doesn't fit in 32 bits, but must still count as nonzero.
  EXPECT_TRUE(SwitchEnabledFromText("99999999999999"));
}

TEST(CloudReaderBase, IdsDiagnosticsAndTheProgramsRandomNumbers) {
  // The first number after seed 42 is noted and the seed set again. If making an id called srand
  // or drew from rand, the next rand would differ from the noted one.
  srand(42);
  int first = rand();
  srand(42);
  std::string a = MakeReaderId(15), b = MakeReaderId(15);
  // Making readers must not reseed the program's own generator.
  EXPECT_EQ(rand(), first);
  EXPECT_EQ(a.size(), 15u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_NE(a, b);

  std::vector<size_t> sizes;
  // The pieces are cut at 1536 bytes: 4000 = 1536 + 1536 + 928.
  for (const std::string& piece : DiagnosticPieces(std::string(4000, 'd'))) sizes.push_back(piece.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{1536, 1536, 928}));
  // A text of exactly one piece gets no empty piece after it, while an empty text still gives one
  // piece.
  EXPECT_EQ(DiagnosticPieces(std::string(1536, 'd')).size(), 1u);
  EXPECT_EQ(DiagnosticPieces("").size(), 1u);
}

TEST(ReadFrontEnd, MxfNames) {
  EXPECT_TRUE(IsMxfName("/data/clip.MXF"));
  EXPECT_TRUE(IsMxfName("clip.mxf"));
  EXPECT_FALSE(IsMxfName("clip.mxf.gz"));
  // A name that is nothing but the extension doesn't count, even with a folder before it.
  EXPECT_FALSE(IsMxfName("dir/.mxf"));
  EXPECT_FALSE(IsMxfName("mxf"));
}

class Streamer : public ::testing::Test {
 protected:
  // Makes a new client, so a second call within a test also starts with an empty fetch record and
  // no failure offset. A streamer must be made after it to see the new object.
  void MakeObject(uint64_t size) {
    client_ = std::make_shared<MemoryClient>();
    client_->size = size;
    info_ = tavo::test::ObjectInfo("bucket", "key", size, 0, "s3", "s3://bucket/key");
  }
  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
};

TEST_F(Streamer, ClampsAtTheEndAndSeeks) {
  MakeObject(3 * kMiB);
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
  char buffer[16];
  // The offset equals the size, the first one with nothing to read: the result is 0, not an error.
  EXPECT_EQ(streamer.Pread(buffer, 10, 3 * kMiB, false), 0);
  EXPECT_EQ(streamer.Reader(), nullptr);  // no reader for a read past the end

  EXPECT_EQ(streamer.Seek(3 * kMiB - 4, SEEK_SET), static_cast<int64_t>(3 * kMiB - 4));
  // Ten bytes are asked for with four left; the position moves by the four delivered, which puts
  // it exactly at the end.
  EXPECT_EQ(streamer.Read(buffer, 10, false), 4);
  EXPECT_EQ(std::string(buffer, 4), Expected(3 * kMiB - 4, 4));
  EXPECT_EQ(streamer.Position(), 3 * kMiB);
  EXPECT_EQ(streamer.Read(buffer, 10, false), 0);
  EXPECT_EQ(streamer.Position(), 3 * kMiB);

  streamer.Seek(3, SEEK_SET);
  errno = 0;
  // 3 - 5 is negative, so the seek is refused and the position stays at 3.
  EXPECT_EQ(streamer.Seek(-5, SEEK_CUR), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(streamer.Position(), 3u);
  // The result is the position already held, 3, and not 3 MiB + 7.
  EXPECT_EQ(streamer.Seek(7, SEEK_END), 3);
  // A target beyond the end is accepted, as lseek does; it is reads from there that find no data.
  EXPECT_EQ(streamer.Seek(3 * kMiB + 100, SEEK_SET), static_cast<int64_t>(3 * kMiB + 100));
  EXPECT_EQ(streamer.Close(), 0);
}

TEST_F(Streamer, ReadsLoopOverChunksByteForByte) {
  // The 5 extra bytes make the last chunk uneven: with chunks of 8 MiB the object is 8 + 8 + 4 MiB
  // and 5 bytes.
  MakeObject(20 * kMiB + 5);
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
  std::string all(20 * kMiB + 5, '\0');
  uint64_t done = 0;
  while (done < all.size()) {
    // Reads of 3 MiB don't line up with the 8 MiB chunks: the one from 6 MiB runs over a chunk's
    // end. The last asks for more than the buffer has left, so it relies on the clamp at the
    // object's end.
    int64_t n = streamer.Read(all.data() + done, 3 * kMiB, true);
    ASSERT_GT(n, 0);
    done += static_cast<uint64_t>(n);
  }
  EXPECT_TRUE(all == Expected(0, all.size()));
  std::string part(10 * kMiB, '\0');
  // From 7 to 17 MiB, one call takes the end of the first chunk, the whole second and the start of
  // the third.
  EXPECT_EQ(streamer.Pread(part.data(), part.size(), 7 * kMiB, true), static_cast<int64_t>(part.size()));
  EXPECT_TRUE(part == Expected(7 * kMiB, part.size()));
  EXPECT_EQ(streamer.Reader()->GetReaderType(), 260);
  // Its read-ahead holds no more chunks than it has threads to fetch them.
  EXPECT_EQ(streamer.Tokens().chunkWindow, static_cast<uint64_t>(streamer.Threads()));
  streamer.Close();
}

// A reader in error stays there: the program gets EIO, not EAGAIN, and a
// Read keeps the bytes it had; never a 0 before the end of the object.
TEST_F(Streamer, AFailingDownloadEndsInEio) {
  MakeObject(20 * kMiB);
  // The client fails a fetch whose last byte reaches this offset, so the second chunk fails whole,
  // including its 10 bytes before the offset. The first chunk ends below it and arrives, hence the
  // short count of exactly 8 MiB.
  client_->failFrom = 8 * kMiB + 10;
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
  std::string buffer(16 * kMiB, '\0');
  // Cleared before each call, so an EIO left by an earlier one can't pass for this one's.
  errno = 0;
  EXPECT_EQ(streamer.Read(buffer.data(), buffer.size(), true), static_cast<int64_t>(8 * kMiB));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(buffer.substr(0, 8 * kMiB) == Expected(0, 8 * kMiB));
  errno = 0;
  EXPECT_EQ(streamer.Read(buffer.data(), 100, true), -1);
  EXPECT_EQ(errno, EIO);
  errno = 0;
  // Offset 0 was read without trouble before; it fails now because the error belongs to the
  // reader, not to the range.
  EXPECT_EQ(streamer.Pread(buffer.data(), 100, 0, true), -1);
  EXPECT_EQ(errno, EIO);
  streamer.Close();
}

TEST_F(Streamer, EnvironmentPicksTheReader) {
  MakeObject(4 * kMiB);
  struct Case {
    const char* name;
    const char* value;
    int type;
    int inner;  // the reader a hybrid reads through first; else the type
  } cases[] = {{"TAVO_READER", "9", 260, 3}, {"TAVO_READER", "1", 3, 3},       {"TAVO_READER", "8", 1, 1},
               {"TAVO_READER", "3", 4, 4},   {"TAVO_READER", "7", 259, 4},     {"TAVO_READER", "4", 258, 3},
               {"TAVO_PROFILE", "hpc", 257, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    // Set before the streamer is made and unset at the end of the round, so a case never sees the
    // variable of another; a leftover profile could override the reader number.
    SetEnv(c.name, c.value);
    RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
    EXPECT_EQ(streamer.ReaderType(), c.type);
    char buffer[100];
    EXPECT_EQ(streamer.Pread(buffer, sizeof buffer, 1000, true), 100);
    EXPECT_EQ(std::string(buffer, 100), Expected(1000, 100));
    // Asked after the Pread, since a streamer with its own pool has no reader until a read needs
    // one.
    EXPECT_EQ(streamer.Reader()->GetReaderType(), c.type);
    // Null for the types that aren't hybrids; those are then compared by their own type.
    auto* hybrid = dynamic_cast<HybridReader<MemoryClient>*>(streamer.Reader());
    EXPECT_EQ(hybrid ? hybrid->Current()->GetReaderType() : c.type, c.inner);
    streamer.Close();
    UnsetEnv(c.name);
  }
  SetEnv("HEAD_THREADS", "0");
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
  EXPECT_EQ(streamer.Threads(), 1);
  UnsetEnv("HEAD_THREADS");
  SetEnv("TAVO_DL_THREADS", "3");
  // The thread count is held between 8 and 512, unlike HEAD_THREADS, whose floor is 1.
  EXPECT_EQ(RemoteObjectStreamer<MemoryClient>("p", info_, client_).Threads(), 8);
  SetEnv("TAVO_DL_THREADS", "1000");
  EXPECT_EQ(RemoteObjectStreamer<MemoryClient>("p", info_, client_).Threads(), 512);
  UnsetEnv("TAVO_DL_THREADS");
  // Nor does its read-ahead hold more chunks than the client downloads at
  // once (Azure's download connections): the rest would wait in memory.
  SetEnv("TAVO_DL_THREADS", "16");
  struct Row {
    uint64_t atOnce;
    uint64_t window;
  };
  // The window is the smaller of the 16 threads and the client's bound: 8 gives 8, 64 gives 16,
  // and 0 means no bound, so 16.
  for (const Row& row : {Row{0, 16}, Row{8, 8}, Row{16, 16}, Row{64, 16}}) {
    client_->downloadsAtOnce = row.atOnce;
    EXPECT_EQ(RemoteObjectStreamer<MemoryClient>("p", info_, client_).Tokens().chunkWindow, row.window)
        << "at once " << row.atOnce;
  }
  client_->downloadsAtOnce = 0;
  UnsetEnv("TAVO_DL_THREADS");
  SetEnv("TAVO_SLOW_THRES", "500");
  EXPECT_EQ(RemoteObjectStreamer<MemoryClient>("p", info_, client_).SlowThresholdMs(), 2000);
  UnsetEnv("TAVO_SLOW_THRES");
}

TEST_F(Streamer, AWholeObjectReadStartsWithTheSequentialReader) {
  MakeObject(4 * kMiB);
  struct Case {
    const char* reader;  // TAVO_READER; null: unset
    // The first two are hybrids, which change their first reader for a whole-object read; reader 1
    // is a plain cluster reader and stays one.
    int inner;           // the reader a whole-object read goes through first
  } cases[] = {{nullptr, kSkipAwareReader}, {"4", kInterleavedReader}, {"1", kClusterReaderType}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reader ? c.reader : "unset");
    if (c.reader) SetEnv("TAVO_READER", c.reader);
    for (bool wholeObject : {false, true}) {
      // Declared before the streamer, so the scope is open while the streamer is made and read,
      // and ends after the streamer is gone.
      std::optional<DiskCacheFetchManager::WholeObjectReads> scope;
      if (wholeObject) scope.emplace();
      RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
      char buffer[100];
      EXPECT_EQ(streamer.Read(buffer, sizeof buffer, true), 100);
      EXPECT_EQ(std::string(buffer, 100), Expected(0, 100));
      auto* hybrid = dynamic_cast<HybridReader<MemoryClient>*>(streamer.Reader());
      int inner = hybrid ? hybrid->Current()->GetReaderType() : streamer.Reader()->GetReaderType();
      // Outside the scope every one of these starts with a cluster reader.
      EXPECT_EQ(inner, wholeObject ? c.inner : kClusterReaderType) << wholeObject;
      streamer.Close();
    }
    UnsetEnv("TAVO_READER");
  }
}

TEST_F(Streamer, SharedPoolPlansOneTokenPerChunk) {
  auto pool = std::make_shared<ThreadPoolWrapper>(4);
  // The chunks fit whole 8 MiB chunks in the object, but at least one: 20 MiB gives 2, and 3 MiB
  // gives 1. The planned bytes count full chunks, so for the small object they exceed its size.
  struct Case {
    uint64_t size;
    uint64_t chunks;
  } cases[] = {{20 * kMiB, 2}, {3 * kMiB, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    MakeObject(c.size);
    ReadAheadPlan plan;
    // The plan is also an output: the constructor fills in its chunks and bytes.
    RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_, pool, 100 * kMiB, plan);
    EXPECT_EQ(plan.chunks, c.chunks);
    EXPECT_EQ(plan.bytes, c.chunks * 8 * kMiB);
    EXPECT_EQ(streamer.Tokens().available.load(), c.chunks);
    EXPECT_EQ(streamer.Tokens().chunkWindow, 0u);  // its plan is the bound
    // With a shared pool the reader exists at once, before any read.
    ASSERT_NE(streamer.Reader(), nullptr);
    streamer.Close();
  }
  MakeObject(3 * kMiB);
  ReadAheadPlan sequential;
  // The hint has to be in the plan before the constructor takes it; 0 leads to the skip-aware
  // hybrid.
  sequential.accessHint = 0;
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_, pool, 100 * kMiB, sequential);
  EXPECT_EQ(streamer.Reader()->GetReaderType(), 259);
  streamer.Close();
}

int64_t fakeNowNs = 0;
int64_t FakeClock() { return fakeNowNs; }

// A read slower than the threshold restarts its timer only with
// TAVO_READ_PATCH; the clock is the test's, so nothing waits.
TEST_F(Streamer, SlowReadsAreMeasuredOnTheReadersClock) {
  MakeObject(kMiB);
  SetReaderClockForTesting(FakeClock);
  // The limit is strict: with the default of 2000 ms, a read of 2500 restarts the timer and one of
  // exactly 2000 doesn't. Without the patch even 9000 ms changes nothing.
  struct Case {
    bool patch;
    const char* threshold;
    int64_t elapsedMs;
    bool restart;
  } cases[] = {{true, nullptr, 2500, true}, {true, nullptr, 2000, false}, {true, "3000", 2500, false},
               {false, nullptr, 9000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsedMs);
    if (c.patch) SetEnv("TAVO_READ_PATCH", "");
    if (c.threshold) SetEnv("TAVO_SLOW_THRES", c.threshold);
    RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
    // Now is 5 s in nanoseconds, and the start is counted back from it: 2500 ms gives a start at
    // 2.5 s. For 9000 ms the start is negative, which the signed type allows.
    fakeNowNs = 5'000'000'000;
    EXPECT_EQ(streamer.CheckSlowRead(0, fakeNowNs - c.elapsedMs * 1'000'000), c.restart);
    UnsetEnv("TAVO_READ_PATCH");
    UnsetEnv("TAVO_SLOW_THRES");
  }
  // The clock is shared by all readers in the process, so the fake one must not stay for the tests
  // that follow.
  SetReaderClockForTesting(nullptr);
}

// All files of one object share its cold cache: the front end reads
// straight from its complete chunks, the hybrid reader promotes them, and
// a close drops the object's cold cache.
TEST_F(Streamer, TheObjectsColdCacheServesItsChunks) {
  constexpr uint64_t kChunk = 8 * kMiB;
  // Three chunks, of which the loop below puts the first two in the cache; the third stays absent
  // for the miss cases.
  MakeObject(3 * kChunk);
  auto cold = std::make_shared<ColdCache>(kChunk, 8, info_.GetName());
  for (uint64_t index : {0, 1}) {
    auto chunk = std::make_shared<S3Chunk>(index, index * kChunk, kChunk, std::make_shared<QKStreamErrorHandler>());
    std::string bytes = Expected(index * kChunk, kChunk);
    chunk->Fill(bytes.data(), bytes.size());
    chunk->MarkComplete(bytes.size());
    chunk->SetCacheLevel(Chunk::kColdCache);
    cold->InsertChunk(index, chunk);
  }
  // Attached under the object's name before the streamer is made, so that it finds this cache.
  ColdCacheRegistry::Inst().AttachForTesting(info_.GetName(), cold);
  RemoteObjectStreamer<MemoryClient> streamer("p", info_, client_);
  char buffer[32];
  // Ten bytes come from the end of chunk 0 and ten from the start of chunk 1.
  EXPECT_EQ(streamer.ReadFromColdCache(buffer, kChunk - 10, 20), 20);
  EXPECT_EQ(std::string(buffer, 20), Expected(kChunk - 10, 20));
  // Five bytes are left in chunk 1 and chunk 2 is absent, so the count is short. Starting in the
  // absent chunk gives -1 instead, as 0 would look like the end of the object.
  EXPECT_EQ(streamer.ReadFromColdCache(buffer, 2 * kChunk - 5, 10), 5);
  EXPECT_EQ(streamer.ReadFromColdCache(buffer, 2 * kChunk, 10), -1);
  EXPECT_EQ(streamer.ReadFromDiskCache(buffer, 0, 10), -1);

  EXPECT_EQ(streamer.Pread(buffer, 20, kChunk + 100, false), 20);
  EXPECT_EQ(std::string(buffer, 20), Expected(kChunk + 100, 20));
  EXPECT_TRUE(client_->Fetches().empty());
  // One hit in all, from the Pread, though the direct reads above also took bytes from this cache.
  EXPECT_EQ(cold->TotalHits(), 1u);
  streamer.Close();
  // The attached cache has left the registry with the close, and this call makes no new one in its
  // place.
  EXPECT_EQ(ColdCacheRegistry::Inst().GetOrCreate(info_), nullptr);
}

}  // namespace
}  // namespace tavo::test
