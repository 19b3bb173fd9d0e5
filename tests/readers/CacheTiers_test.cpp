// A chunk fetched from the cloud lands in the object's disk cache up to the
// object's end, whether the object ends inside the chunk or past it; an
// unfinished, failed or other-version fetch leaves the cache untouched.
#include "readers/CacheTiers.h"

#include <gtest/gtest.h>

#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

// Runs one fetch per case from a MemoryClient through FetchChunkThroughCaches, then asks the
// object's disk cache what it holds. The suite shares one cache folder and a fetcher that reports
// the same version, e1, for whatever S3 object it is asked about. Each case has its own key, so
// none sees another's bytes.
constexpr uint64_t kMiB = 1048576;

class CacheTiersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempDir;
    (void)SetEnv("TAVO_DISK_CACHE", folder_->path().c_str());
    CreateDiskCacheGlobals();
    DiskCacheInstanceManager::RegisterEtagFetcher(
        "s3", [](const std::string&) { return DiskCacheIdentity{"v1", "\"e1\""}; });
  }
  static void TearDownTestSuite() {
    // The cache globals are destroyed while their folder still exists, the reverse of the setup.
    DestroyDiskCacheGlobals();
    DiskCacheInstanceManager::ClearEtagFetchers();
    delete folder_;
  }
  static RemoteObjectInfo Info(const std::string& key, uint64_t size) {
    return tavo::test::ObjectInfo("bucket", key, size);
  }
  static TempDir* folder_;
};

TempDir* CacheTiersTest::folder_ = nullptr;

TEST_F(CacheTiersTest, AFetchedChunkIsStoredUpToTheObjectsEnd) {
  struct Case {
    const char* key;
    uint64_t objectSize, chunkOffset, chunkLength;
    const char* etag;  // the version the fetch read
    // 0 makes the fetch fail; UINT64_MAX lets it complete.
    uint64_t failFrom;
    bool stored;
  } cases[] = {
      {"short-object", 1000, 0, 8 * kMiB, "\"e1\"", UINT64_MAX, true},
      {"last-chunk", 8 * kMiB + 5, 8 * kMiB, 8 * kMiB, "\"e1\"", UINT64_MAX, true},
      {"whole-chunk", 16 * kMiB, 0, 8 * kMiB, "e1", UINT64_MAX, true},
      {"failed", 1000, 0, 8 * kMiB, "\"e1\"", 0, false},
      {"other-version", 1000, 0, 8 * kMiB, "\"e2\"", UINT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RemoteObjectInfo info = Info(c.key, c.objectSize);
    // Pins the version the fetch read: e1, quoted or not, matches what the registered fetcher
    // reports and is stored, while e2 does not match and nothing is kept.
    info.version->PinIfUnset(c.etag);
    auto client = std::make_shared<MemoryClient>();
    client->size = c.objectSize;
    client->failFrom = c.failFrom;
    std::shared_ptr<DiskCache> disk = LiveDiskCache(info);
    ASSERT_TRUE(disk);
    std::shared_ptr<Chunk> chunk = ReaderCloud<MemoryClient>::MakeChunk(1, c.chunkOffset, c.chunkLength, nullptr);
    FetchChunkThroughCaches<MemoryClient>(chunk, info, client, nullptr);
    // A chunk may reach past the object's end: for last-chunk this is min(8 MiB, 8 MiB + 5 - 8
    // MiB) = 5 bytes. The subtraction is unsigned, so a case's chunk offset must not exceed its
    // object size.
    const uint64_t held = std::min(c.chunkLength, c.objectSize - c.chunkOffset);
    EXPECT_EQ(disk->Holds(c.chunkOffset, held), c.stored);
    if (!c.stored) continue;
    std::string back(held, '\0');
    ASSERT_EQ(disk->Read(back.data(), c.chunkOffset, held), static_cast<int64_t>(held));
    EXPECT_TRUE(back == Expected(c.chunkOffset, held));
  }
}

}  // namespace
}  // namespace tavo::test
