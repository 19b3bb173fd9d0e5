// The Azure chunk fetcher on azurite through the fault proxy: ranges that
// cross the blob's end are clipped, a reset mid-body is retried, a missing
// blob or container fails the chunk, and a chunk whose handler already
// failed sends nothing.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/az/client/AZClientManager.h"
#include "cloud/az/read/AZChunkFetcher.h"
#include "cloud/client/GetClient.h"
#include "tests/support/AzuriteServer.h"
#include "tests/support/CredentialStoreFixture.h"
#include "tests/support/RecordingRetryHooks.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

constexpr uint64_t kSize = 100000;

class AZChunkFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = AzuriteEnvironment::Server();
    if (!server_) GTEST_SKIP() << "azurite: " << AzuriteEnvironment::Why();
    proxy_ = AzuriteEnvironment::Proxy();
    proxy_->Clear();
    store_ = std::make_unique<CredentialStoreFixture>();
    az::AzBlobClient raw(server_->ClientConfig());
    container_ = "azf-" + std::to_string(getpid());
    (void)raw.CreateContainer(container_);
    for (uint64_t i = 0; i < kSize; ++i) data_.push_back(static_cast<char>('a' + i % 23));
    az::PutBlobRequest put;
    put.container = container_;
    put.blob = "obj";
    put.body = std::make_shared<http::StringBody>(data_);
    ASSERT_TRUE(raw.PutBlob(put).ok());
    SetEnv(az::kEndpointOverrideEnv, proxy_->endpoint().c_str());
    SetEnv("AZURE_STORAGE_ACCOUNT", kAzuriteAccount);
    SetEnv("AZURE_STORAGE_ACCESS_KEY", kAzuriteKey);
    SetDefaultRetryHooksForTesting(&hooks_);
  }
  void TearDown() override {
    AZClientManager::Destroy();
    SetDefaultRetryHooksForTesting(nullptr);
    UnsetEnv("AZURE_STORAGE_ACCOUNT");
    UnsetEnv("AZURE_STORAGE_ACCESS_KEY");
    UnsetEnv(az::kEndpointOverrideEnv);
    if (proxy_) proxy_->Clear();
  }

  std::shared_ptr<AZClient> Client(const std::string& container) const {
    return GetClient<AZClient>(AZClientManager::Inst(),
                               std::string("az://") + kAzuriteAccount + "/" + container + "/", true);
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
    QKDOWNSTREAM::fetchChunk<AZClient>(chunk, info, Client(container.empty() ? container_ : container));
    return chunk;
  }
  static std::string Bytes(const std::shared_ptr<AZChunk>& chunk, uint64_t length) {
    if (!chunk->IsComplete() || !chunk->IsUsable()) return "<failed>";
    std::string out(length, '\0');
    int64_t got = chunk->pread(out.data(), 0, length);
    out.resize(got < 0 ? 0 : uint64_t(got));
    return out;
  }

  AzuriteServer* server_ = nullptr;
  FaultProxy* proxy_ = nullptr;
  std::unique_ptr<CredentialStoreFixture> store_;
  std::string container_;
  std::string data_;
  NoSleepRetryHooks hooks_;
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
  (void)Client(container_)->GetContainer();
  proxy_->Clear();
  handler->SetError();
  auto chunk = Fetch(0, 4096, Info(), handler);
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_EQ(proxy_->Requests(), 0);
}

}  // namespace
}  // namespace tavo::test
