// The usage monitor on a real cache folder: what it frees to reach the
// limit, and what it must never touch (pinned and in-progress data, files
// an instance holds open, fresh strays, foreign names).
#include "cache/DiskUsageMonitor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "cache/DiskCache.h"
#include "cache/DiskCacheGlobals.h"
#include "cache/DiskCacheInstanceManager.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

constexpr uint64_t kChunk = DiskCache::kBlockSize;
// The tests run the cycles themselves: the thread's first comes too late.
const DiskUsageTiming kNoThreadCycle{std::chrono::hours(1), std::chrono::seconds(600)};

TEST(DiskUsageMonitorNames, CacheFileNamesAndLimits) {
  struct Name {
    std::string name;
    bool valid;
    std::string error;
  } names[] = {
      {"00000000000000020000000000000001", true, ""},
      {"ABCDEF0123456789abcdef0123456789", true, ""},
      {"notes.txt", false, "notes.txt is not 32 characters long"},
      {"0000000000000g020000000000000001", false, "High bits: 0000000000000g02 is not a valid base-16 number"},
      {"000000000000000200000000000000x1", false, "Low bits: 00000000000000x1 is not a valid base-16 number"},
  };
  for (const Name& n : names) {
    ParsedCacheFileName parsed = ParseCacheFileName(n.name);
    EXPECT_EQ(parsed.key.has_value(), n.valid) << n.name;
    EXPECT_EQ(parsed.error, n.error) << n.name;
  }
  SpKey128 key = *ParseCacheFileName("00000000000000020000000000000001").key;
  EXPECT_EQ(key.first, 1u);
  EXPECT_EQ(key.second, 2u);
  EXPECT_EQ(SpKey128HexText(key), "00000000000000020000000000000001");

  struct Limit {
    const char* text;
    uint64_t limit;
  } limits[] = {{nullptr, 0}, {"", 0}, {"abc", 0}, {"67108864", 67108864}, {"2G", 2}, {"0", 0}};
  for (const Limit& l : limits) EXPECT_EQ(ParseDiskCacheLimit(l.text, false), l.limit) << (l.text ? l.text : "null");
}

class DiskUsageMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)tavo::test::SetEnv("TAVO_DISK_CACHE", folder_.path().c_str());
    (void)tavo::test::UnsetEnv("DISK_CACHE_SZL");
    DiskCacheInstanceManager::RegisterEtagFetcher(
        "s3", [](const std::string& uri) { return DiskCacheIdentity{"v1-" + uri, "etag"}; });
    CreateDiskCacheGlobals();
  }
  void TearDown() override {
    DestroyDiskCacheGlobals();
    DiskCacheInstanceManager::ClearEtagFetchers();
  }

  // An object with `chunks` cached chunks (each read `reads` times), left
  // in state; kept open when open is set, else closed (records written).
  std::string Object(const std::string& name, int chunks, int reads, uint32_t state, bool open) {
    std::string uri = "s3://bucket/" + name;
    std::shared_ptr<DiskCache> cache = DiskCacheInstanceManager::Inst()->InstanceForPath(uri, 0, false);
    EXPECT_TRUE(cache);
    std::string bytes(kChunk, 'z');
    for (int c = 0; c < chunks; ++c) {
      EXPECT_TRUE(cache->Insert(bytes.data(), c * kChunk, kChunk, false));
      for (int r = 1; r < reads; ++r) (void)cache->Read(bytes.data(), c * kChunk, 1);
    }
    cache->SetCachedState(state);
    std::string file = folder_.path() + "/" + SpKey128HexText(cache->Key());
    if (!open) {
      cache.reset();
      DiskCacheInstanceManager::Inst()->UntrackInstance(uri);
      DiskCache::FlushAllRecords();
    } else {
      kept_.push_back(cache);
    }
    return file;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
  static uint64_t Allocated(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
  }

  TempDir folder_;
  std::vector<std::shared_ptr<DiskCache>> kept_;
};

// The monitor used to delete the files of pinned, parent-pinned and
// in-progress objects, and whole files of objects still open.
TEST_F(DiskUsageMonitorTest, FreesOnlyUnpinnedDataAndNeverDeletesAnOpenFile) {
  std::string pinned = Object("pinned", 2, 1, kDcPinned, false);
  std::string parent = Object("parent", 2, 1, kDcParentPinned, false);
  std::string fetching = Object("fetching", 2, 1, kDcInProgress, true);
  std::string closedCold = Object("closed-cold", 2, 1, kDcUnpinned, false);
  std::string openHot = Object("open-hot", 3, 5, kDcUnpinned, true);
  std::ofstream(folder_.path() + "/notes.txt") << "mine";

  // Limit: the open object's three chunks less one.
  DiskUsageMonitor monitor(2 * kChunk, folder_.path(), kNoThreadCycle);
  EXPECT_EQ(monitor.RunCycle(), 2 * kChunk);
  EXPECT_EQ(monitor.LastEstimate(), 5 * kChunk);  // before eviction: the unpinned chunks
  EXPECT_FALSE(Exists(closedCold));            // least used, nobody has it open: deleted
  ASSERT_TRUE(Exists(openHot));                // open: trimmed, never deleted
  EXPECT_EQ(kept_.back()->CachedBytes(), 2 * kChunk);
  EXPECT_GE(Allocated(openHot), kChunk);
  EXPECT_LT(Allocated(openHot), 3 * kChunk);
  EXPECT_GE(Allocated(pinned), 2 * kChunk);
  EXPECT_GE(Allocated(parent), 2 * kChunk);
  EXPECT_GE(Allocated(fetching), 2 * kChunk);
  EXPECT_TRUE(Exists(folder_.path() + "/notes.txt"));

  // At the limit nothing more goes.
  EXPECT_EQ(monitor.RunCycle(), 2 * kChunk);
  EXPECT_EQ(kept_.back()->CachedBytes(), 2 * kChunk);
}

// Untracked files used to be deleted at once, also while their records
// still waited to be written.
TEST_F(DiskUsageMonitorTest, AStrayCacheFileGoesOnlyAfterTheGracePeriod) {
  std::string stray = folder_.path() + "/00000000000000aa00000000000000bb";
  std::ofstream(stray) << "stray";
  DiskUsageMonitor patient(1 << 30, folder_.path(), kNoThreadCycle);
  (void)patient.RunCycle();
  EXPECT_TRUE(Exists(stray));
  DiskUsageMonitor hasty(1 << 30, folder_.path(), DiskUsageTiming{kNoThreadCycle.cycle, std::chrono::seconds(0)});
  (void)hasty.RunCycle();
  EXPECT_FALSE(Exists(stray));
}

}  // namespace
