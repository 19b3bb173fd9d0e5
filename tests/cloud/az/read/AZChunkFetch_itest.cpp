// The Azure chunk fetcher on azurite through the fault proxy: ranges that
// cross the blob's end are clipped, whether the fetch waits for its
// download or only starts it; a reset mid-body is retried, a missing blob
// or container fails the chunk, a chunk whose handler already failed
// sends nothing, and one open never mixes two versions of its blob. Started downloads: the cluster reader's pool keeps at most
// 300 in flight while the proxy holds them open, an error on a handler
// stops every download of its chunks, and cancelling one chunk stops only
// its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <condition_variable>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cloud/az/read/AZChunkFetcher.h"
#include "readers/AZReaderCloud.h"
#include "tests/support/AzClientTest.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

constexpr uint64_t kSize = 100000;

class AZChunkFetchTest : public AzClientTest {
 protected:
  void SetUp() override {
    AzClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (uint64_t i = 0; i < kSize; ++i) data_.push_back(static_cast<char>('a' + i % 23));
    az::PutBlobRequest put;
    put.container = container_;
    put.blob = "obj";
    put.body = std::make_shared<http::StringBody>(data_);
    ASSERT_TRUE(raw_->PutBlob(put).ok());
  }

  RemoteObjectInfo Info(const std::string& key = "obj") const {
    return tavo::test::ObjectInfo(container_, key, kSize, 0, "az");
  }
  std::shared_ptr<AZChunk> Fetch(uint64_t offset, uint64_t length, const RemoteObjectInfo& info,
                                 std::shared_ptr<AZErrorHandler> handler = std::make_shared<AZErrorHandler>(),
                                 const std::string& container = "") {
    auto chunk = std::make_shared<AZChunk>(1, offset, length, std::move(handler));
    QKDOWNSTREAM::fetchChunk<AZClient>(chunk, info, Client(container));
    return chunk;
  }
  // The same through a started download, waited for here; null when its
  // end was not reported exactly once within a minute.
  std::shared_ptr<AZChunk> StartAndWait(uint64_t offset, uint64_t length, const RemoteObjectInfo& info) {
    auto chunk = std::make_shared<AZChunk>(1, offset, length, std::make_shared<AZErrorHandler>());
    auto ends = std::make_shared<std::atomic<int>>(0);
    std::promise<void> ended;
    QKDOWNSTREAM::StartFetchChunk(chunk, info, Client(), [&, ends] {
      if (++*ends == 1) ended.set_value();
    });
    if (ended.get_future().wait_for(std::chrono::minutes(1)) != std::future_status::ready) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second end would come now
    return *ends == 1 ? chunk : nullptr;
  }
  static std::string Bytes(const std::shared_ptr<AZChunk>& chunk, uint64_t length) {
    if (!chunk->IsComplete() || !chunk->IsUsable()) return "<failed>";
    std::string out(length, '\0');
    int64_t got = chunk->pread(out.data(), 0, length);
    out.resize(got < 0 ? 0 : uint64_t(got));
    return out;
  }

  std::string data_;
};

TEST_F(AZChunkFetchTest, RangesAreClippedToTheBlob) {
  const struct {
    uint64_t offset, length;
  } cases[] = {{0, 4096}, {kSize - 10, 4096}, {kSize - 1, 1}, {4096, kSize}};
  for (const auto& c : cases) {
    const uint64_t expected = std::min(c.length, kSize - c.offset);
    EXPECT_EQ(Bytes(Fetch(c.offset, c.length, Info()), c.length), data_.substr(c.offset, expected))
        << c.offset << "+" << c.length;
    auto started = StartAndWait(c.offset, c.length, Info());
    ASSERT_TRUE(started) << c.offset << "+" << c.length;
    EXPECT_EQ(Bytes(started, c.length), data_.substr(c.offset, expected)) << "started " << c.offset << "+" << c.length;
  }
}

// azurite answers a range that starts at the blob's size with an empty
// 206; the fetcher must not ask for it at all.
TEST_F(AZChunkFetchTest, ARangeAtTheBlobsEndIsNeverAsked) {
  (void)Client()->GetContainer();
  proxy_->Clear();
  auto chunk = Fetch(kSize, 4096, Info());
  EXPECT_EQ(Bytes(chunk, 4096), "");
  auto started = StartAndWait(kSize, 4096, Info());
  ASSERT_TRUE(started);
  EXPECT_EQ(Bytes(started, 4096), "");
  EXPECT_EQ(proxy_->Requests(), 0);
}

TEST_F(AZChunkFetchTest, AResetMidBodyIsRetried) {
  proxy_->Inject(R"({"kind":"reset","count":1,"method":"GET"})");
  // The layer's download policy waits 8 to 12 s before the second attempt.
  EXPECT_EQ(Bytes(Fetch(0, 8192, Info()), 8192), data_.substr(0, 8192));
}

TEST_F(AZChunkFetchTest, AMissingBlobOrContainerFailsTheChunk) {
  auto missing = Fetch(0, 4096, Info("absent"));
  EXPECT_FALSE(missing->IsComplete());
  EXPECT_FALSE(missing->IsUsable());
  auto startedMissing = StartAndWait(0, 4096, Info("absent"));
  ASSERT_TRUE(startedMissing);
  EXPECT_FALSE(startedMissing->IsComplete());
  EXPECT_FALSE(startedMissing->IsUsable());
  auto nowhere = Fetch(0, 4096, Info(), std::make_shared<AZErrorHandler>(), "no-such-container");
  EXPECT_FALSE(nowhere->IsUsable());
}

// The first reply pins the version an open reads: a replacement between
// two chunks fails the later ones, fetched or started, rather than handing
// the reader (and the disk cache) bytes of two different blobs.
TEST_F(AZChunkFetchTest, AnOpenNeverMixesTwoVersionsOfItsBlob) {
  RemoteObjectInfo info = Info();
  EXPECT_EQ(Bytes(Fetch(0, 4096, info), 4096), data_.substr(0, 4096));
  EXPECT_FALSE(info.version->ETag().empty());
  const std::string replaced(kSize, 'z');
  az::PutBlobRequest put;
  put.container = container_;
  put.blob = "obj";
  put.body = std::make_shared<http::StringBody>(replaced);
  ASSERT_TRUE(raw_->PutBlob(put).ok());
  EXPECT_EQ(Bytes(Fetch(4096, 4096, info), 4096), "<failed>");
  auto started = StartAndWait(8192, 4096, info);
  ASSERT_TRUE(started);
  EXPECT_EQ(Bytes(started, 4096), "<failed>");
  // A new open reads the new version.
  EXPECT_EQ(Bytes(Fetch(4096, 4096, Info()), 4096), replaced.substr(4096, 4096));
}

TEST_F(AZChunkFetchTest, AChunkOfAFailedHandlerSendsNothing) {
  auto handler = std::make_shared<AZErrorHandler>();
  (void)Client()->GetContainer();
  proxy_->Clear();
  handler->SetError();
  auto chunk = Fetch(0, 4096, Info(), handler);
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_EQ(proxy_->Requests(), 0);
}

// Downloads started through a client of their own to the proxy, with
// room for every one of them on the wire and a stall time-out longer than
// the proxy holds them; each chunk reads its own slice of the blob.
class AZStartedDownloadsTest : public AZChunkFetchTest {
 protected:
  static constexpr uint64_t kSlice = 1000;

  void SetUp() override {
    AZChunkFetchTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    az::AzClientConfig config = server_->ClientConfig();
    config.endpoint = proxy_->endpoint() + "/" + kAzuriteAccount;
    config.asyncConnections = 400;
    config.downloadConnections = 400;
    config.transport.stallTimeoutMs = 120000;
    how_.blob = std::make_shared<az::AzBlobClient>(config);
    how_.container = container_;
  }
  void TearDown() override {
    how_.blob.reset();  // its downloads have all ended
    AZChunkFetchTest::TearDown();
  }

  static uint64_t OffsetOf(uint64_t i) { return (i * 331) % (kSize - kSlice); }
  // Holds each of the next `count` downloads of the blob for `seconds`
  // before it goes on to azurite.
  void HoldDownloads(int count, int seconds) {
    proxy_->Inject(R"({"kind":"delay","method":"GET","count":)" + std::to_string(count) + R"(,"seconds":)" +
                   std::to_string(seconds) + R"(,"path":"/)" + kAzuriteAccount + "/" + container_ + R"(/obj"})");
  }
  // Waits up to a minute for the proxy to have seen `count` requests.
  bool ProxySaw(int count) {
    for (int i = 0; i < 600 && proxy_->Requests() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return proxy_->Requests() == count;
  }

  QKDOWNSTREAM::AzChunkFetch how_;
};

// Counts the ends of started downloads and wakes who waits for them.
class Ends {
 public:
  std::function<void()> For(size_t chunk) {
    return [this, chunk] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
      ++perChunk_[chunk];
      changed_.notify_all();
    };
  }
  bool WaitFor(int count, std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return count_ >= count; });
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  int Of(size_t chunk) {
    std::lock_guard<std::mutex> lock(mutex_);
    return perChunk_[chunk];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::map<size_t, int> perChunk_;
};

TEST_F(AZStartedDownloadsTest, TheClusterPoolKeepsThreeHundredInFlightAndTheNextWaitsForOneToEnd) {
  ClusterPool cluster = ReaderCloud<AZClient>::MakeClusterPool();
  ASSERT_EQ(cluster.pool->Name(), "az_clst_rder");
  EXPECT_EQ(cluster.pool->MaxThreads(), 1);
  auto& slots = dynamic_cast<AZDownstreamPool&>(*cluster.pool);
  constexpr int kHeld = ReaderCloud<AZClient>::kDownloadsInFlight;
  HoldDownloads(kHeld, 20);
  Ends ends;
  std::atomic<int> endsBeforeTheLast{-1};
  std::vector<std::shared_ptr<AZChunk>> chunks;
  for (size_t i = 0; i <= kHeld; ++i) {
    auto chunk = std::make_shared<AZChunk>(i, OffsetOf(i), kSlice, std::make_shared<AZErrorHandler>());
    chunks.push_back(chunk);
    (void)cluster.pool->enqueueWithStartTime(ThreadPool::TimePoint{}, [&, chunk, i] {
      if (i == kHeld) endsBeforeTheLast = ends.Count();
      QKDOWNSTREAM::StartAzChunkFetch(chunk, Info(), how_, [&, i] {
        ends.For(i)();
        cluster.taskEnded();
      });
    });
  }
  ASSERT_TRUE(ProxySaw(kHeld));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(proxy_->Requests(), kHeld);  // the 301st was not sent
  EXPECT_EQ(slots.InFlight(), kHeld);
  EXPECT_FALSE(chunks[kHeld]->IsStarted());
  EXPECT_EQ(ends.Count(), 0);

  ASSERT_TRUE(ends.WaitFor(kHeld + 1, std::chrono::seconds(120)));
  EXPECT_GE(endsBeforeTheLast.load(), 1);
  for (size_t i = 0; i <= kHeld; ++i) {
    EXPECT_EQ(ends.Of(i), 1) << i;
    EXPECT_EQ(Bytes(chunks[i], kSlice), data_.substr(OffsetOf(i), kSlice)) << i;
  }
  cluster.pool->Stop(false);
  EXPECT_EQ(slots.InFlight(), 0);
}

// Four chunks of one handler, their downloads held by the proxy: a cancel
// of one ends its download alone; an error set on the handler ends every
// download at once and wakes a reader blocked on one with -1.
TEST_F(AZStartedDownloadsTest, AnErrorOnTheHandlerStopsEveryDownloadOfItsChunksAndOneCancelOnlyItsOwn) {
  constexpr int kHoldSeconds = 8;
  for (bool wholeHandler : {false, true}) {
    SCOPED_TRACE(wholeHandler ? "SetError" : "Cancel");
    proxy_->Clear();
    HoldDownloads(4, kHoldSeconds);
    auto handler = std::make_shared<AZErrorHandler>();
    Ends ends;
    std::vector<std::shared_ptr<AZChunk>> chunks;
    for (size_t i = 0; i < 4; ++i) {
      chunks.push_back(std::make_shared<AZChunk>(i, OffsetOf(i), kSlice, handler));
      QKDOWNSTREAM::StartAzChunkFetch(chunks[i], Info(), how_, ends.For(i));
    }
    ASSERT_TRUE(ProxySaw(4));
    int64_t blocked = 0;
    std::thread reader([&] {
      char byte;
      blocked = chunks[2]->blk_pread(&byte, 0, 1);
    });
    // Each wait for the ends is shorter than the proxy's hold.
    if (wholeHandler) {
      handler->SetError();
      ASSERT_TRUE(ends.WaitFor(4, std::chrono::seconds(kHoldSeconds / 2)));
      reader.join();
      EXPECT_EQ(blocked, -1);
      for (auto& chunk : chunks) EXPECT_FALSE(chunk->IsComplete());
    } else {
      EXPECT_TRUE(chunks[0]->Cancel());
      ASSERT_TRUE(ends.WaitFor(1, std::chrono::seconds(kHoldSeconds / 2)));
      EXPECT_EQ(ends.Of(0), 1);
      EXPECT_FALSE(handler->HasError());
      EXPECT_EQ(ends.Count(), 1);
      // The other three come through once the proxy lets them go.
      ASSERT_TRUE(ends.WaitFor(4, std::chrono::seconds(120)));
      reader.join();
      EXPECT_EQ(blocked, 1);
      EXPECT_FALSE(chunks[0]->IsComplete());
      for (size_t i = 1; i < 4; ++i) EXPECT_EQ(Bytes(chunks[i], kSlice), data_.substr(OffsetOf(i), kSlice)) << i;
    }
  }
}

}  // namespace
}  // namespace tavo::test
