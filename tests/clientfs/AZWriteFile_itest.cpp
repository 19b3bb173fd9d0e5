// The write file of an Azure blob on azurite: a new file, a rewrite in the
// middle of a blob opened without O_TRUNC, and truncation both ways, each
// read back byte-exact from the service.
// TAVO_WHOLE_PROGRAM_TEST: azurite starts once for all cases.
#include "clientfs/AZWriteFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/AzClientTest.h"
#include "upload/UpstreamPool.h"
#include "upload/WriteCache.h"

namespace tavo::test {
namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

constexpr uint64_t kMiB = 1048576;

class AZWriteFile : public AzClientTest {
 protected:
  void SetUp() override {
    AzClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    UpstreamSettings settings;
    settings.cacheBytes = 512ull * kMiB;
    settings.threads = 16;
    cache_ = std::make_unique<WriteCache>(settings);
  }
  void TearDown() override {
    cache_.reset();
    AzClientTest::TearDown();
  }

  // Opened as the file systems open it: O_TRUNC starts empty; every test
  // file waits in close, so that the blob can be checked after it.
  std::unique_ptr<CloudClientWriteFile> Open(const std::string& key, int flags, uint64_t size = 0) {
    uint32_t options = CloudClientWriteFile::kSynchronous;
    if (flags & O_TRUNC) options |= CloudClientWriteFile::kStartEmpty;
    return std::make_unique<CloudClientWriteFile>(Path(key), size,
                                                  std::make_unique<AZWriteFileCloud>(Client(), cache_.get()),
                                                  flags | O_SYNC, nullptr, options, nullptr, 0, cache_.get());
  }
  std::string Body(const std::string& blob) {
    az::GetBlobRequest request;
    request.container = container_;
    request.blob = blob;
    auto got = raw_->GetBlob(request);
    return got.ok() ? got.value().body : "<missing>";
  }

  std::unique_ptr<WriteCache> cache_;
};

TEST_F(AZWriteFile, WritesRewritesAndTruncationsReadBackByteExact) {
  std::string expected = Pattern(6 * kMiB + 3, 2);
  {
    auto file = Open("file", O_WRONLY | O_CREAT | O_TRUNC);
    for (uint64_t at = 0; at < expected.size(); at += kMiB) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, expected.size() - at));
      ASSERT_EQ(file->write(expected.data() + at, n), static_cast<ssize_t>(n));
    }
    EXPECT_EQ(file->close(), 0);
    EXPECT_TRUE(Body("file") == expected);
  }
  {
    SCOPED_TRACE("a write inside the first block");
    auto file = Open("file", O_WRONLY, expected.size());
    ASSERT_EQ(file->pwrite("0123456789", 10, 2 * kMiB), 10);
    EXPECT_EQ(file->close(), 0);
    expected.replace(2 * kMiB, 10, "0123456789");
    EXPECT_TRUE(Body("file") == expected);
  }
  struct Case {
    const char* what;
    uint64_t size;
  };
  const Case cases[] = {{"shrink", kMiB + 5}, {"grow", 3 * kMiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto file = Open("file", O_WRONLY, expected.size());
    ASSERT_TRUE(file->ftruncate(static_cast<int64_t>(c.size)));
    EXPECT_EQ(file->close(), 0);
    expected.resize(c.size, '\0');
    EXPECT_TRUE(Body("file") == expected);
  }
}

}  // namespace
}  // namespace tavo::test
