// The Azure chunk fetcher on azurite through the fault proxy: ranges that
// cross the blob's end are clipped, a reset mid-body is retried, a missing
// blob or container fails the chunk, and a chunk whose handler already
// failed sends nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/az/read/AZChunkFetcher.h"
#include "tests/support/AzClientTest.h"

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
    RemoteObjectInfo info;
    info.bucket = container_;
    info.key = key;
    info.size = kSize;
    return info;
  }
  std::shared_ptr<AZChunk> Fetch(uint64_t offset, uint64_t length, const RemoteObjectInfo& info,
                                 std::shared_ptr<AZErrorHandler> handler = std::make_shared<AZErrorHandler>(),
                                 const std::string& container = "") {
    auto chunk = std::make_shared<AZChunk>(1, offset, length, std::move(handler));
    QKDOWNSTREAM::fetchChunk<AZClient>(chunk, info, Client(container));
    return chunk;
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
  }
}

// azurite answers a range that starts at the blob's size with an empty
// 206; the fetcher must not ask for it at all.
TEST_F(AZChunkFetchTest, ARangeAtTheBlobsEndIsNeverAsked) {
  (void)Client()->GetContainer();
  proxy_->Clear();
  auto chunk = Fetch(kSize, 4096, Info());
  EXPECT_EQ(Bytes(chunk, 4096), "");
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
  auto nowhere = Fetch(0, 4096, Info(), std::make_shared<AZErrorHandler>(), "no-such-container");
  EXPECT_FALSE(nowhere->IsUsable());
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

}  // namespace
}  // namespace tavo::test
