// The Azure cluster reader on azurite through the fault proxy: it runs on
// its own "az_clst_rder" pool of one worker, reads across chunk boundaries
// and up to the blob's end byte-exact, and an error set on it while a read waits
// for a download the proxy holds wakes the read with -1 and stops the
// download at once instead of when the proxy lets it go.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "common/ReaderSettings.h"
#include "readers/AZReaderCloud.h"
#include "readers/ClusterReader.h"
#include "tests/support/AzClientTest.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

using Reader = ClusterReader<AZClient>;

class AZClusterReaderTest : public AzClientTest {
 protected:
  void SetUp() override {
    AzClientTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    chunk_ = GetDownloadChunkSize();
    data_ = Pattern(2 * chunk_ + 12345, 9);
    az::PutBlobRequest put;
    put.container = container_;
    put.blob = "big";
    put.body = std::make_shared<http::StringBody>(data_);
    ASSERT_TRUE(raw_->PutBlob(put).ok());
    client_ = Client();
    ASSERT_TRUE(client_);
    info_ = tavo::test::ObjectInfo(container_, "big", data_.size(), 0, "az", Path("big"));
  }
  void TearDown() override {
    client_.reset();
    AzClientTest::TearDown();
  }
  std::unique_ptr<Reader> MakeReader() {
    return std::make_unique<Reader>(8, client_, info_, nullptr, true, nullptr);
  }
  static std::string ReadAt(Reader& reader, uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    int64_t n = reader.Read(out.data(), offset, length, false);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
  }

  uint64_t chunk_ = 0;
  std::string data_;
  std::shared_ptr<AZClient> client_;
  RemoteObjectInfo info_;
};

TEST_F(AZClusterReaderTest, ReadsAcrossChunksAndTheBlobsEndOnItsOwnPool) {
  auto reader = MakeReader();
  EXPECT_EQ(reader->Pool()->Name(), "az_clst_rder");
  EXPECT_EQ(reader->Pool()->MaxThreads(), 1);
  const uint64_t size = data_.size();
  const struct {
    uint64_t offset, length, expected;
  } cases[] = {
      {0, 4096, 4096},
      {chunk_ - 10, 100, 10},  // a read ends at its chunk's end
      {chunk_, 100, 100},
      {2 * chunk_ - 1, 1, 1},
      {size - 100, 100, 100},  // the last chunk's download is clipped to the blob
  };
  // Reads within the blob only: the read file stops a read at its size.
  for (const auto& c : cases)
    EXPECT_TRUE(ReadAt(*reader, c.offset, c.length) == data_.substr(c.offset, c.expected))
        << c.offset << "+" << c.length;
}

TEST_F(AZClusterReaderTest, AnErrorWakesAWaitingReadAndStopsItsDownloadAtOnce) {
  constexpr int kHoldSeconds = 30;
  proxy_->Inject(R"({"kind":"gather","method":"GET","count":2,"parties":3,"seconds":)" +
                 std::to_string(kHoldSeconds) + R"(,"path":"/)" + kAzuriteAccount + "/" + container_ + R"(/big"})");
  auto reader = MakeReader();
  auto read = std::async(std::launch::async, [&] {
    char buffer[100];
    return reader->Read(buffer, chunk_ + 5000, sizeof buffer, false);
  });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(2)), std::future_status::timeout);  // held by the proxy
  const auto t0 = std::chrono::steady_clock::now();
  reader->SetError();  // returns once the pool's downloads have all ended
  ASSERT_EQ(read.wait_for(std::chrono::seconds(kHoldSeconds / 2)), std::future_status::ready);
  EXPECT_EQ(read.get(), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(kHoldSeconds / 2));
  EXPECT_EQ(ReadAt(*reader, 0, 10), "");
}

}  // namespace
}  // namespace tavo::test
