// Received events applied to a record map over a fresh store: the base's
// normal form, summaries of events already applied, the recent-event
// table's bounds, creates, moves, times of parents, and received paths
// that would reach outside the watched location.
#include "notify/FileSyncManager.h"

#include <gtest/gtest.h>

#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using maptest::MapFixture;
using tavo::test::LogCapture;

constexpr int64_t kMinute = 60000;
constexpr uint32_t kCompleteDir = kSpDirlist | kSpDirComplete | kSpCloudStat;

CommonCacheMetadataMap* g_map = nullptr;
int g_resolved = 0;

CommonCacheMetadataMap* TestResolver(const std::string& location, std::string* inner) {
  ++g_resolved;
  *inner = location;
  return g_map;
}

class FileSyncManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FileSyncManager::ClearRecentEvents();
    g_map = &f.map;
    g_resolved = 0;
    SetEventMetadataResolver(TestResolver);
  }
  void TearDown() override {
    SetEventMetadataResolver(nullptr);
    g_map = nullptr;
  }
  static FileSyncEvent Event(uint8_t type, const std::string& path, int64_t created = 1000,
                             const std::string& second = "") {
    return FileSyncEvent(type, path, second, ~0ull, 0, created);
  }
  MapFixture f;
};

TEST(JoinEventPath, OneSlashAtTheJunction) {
  struct {
    const char *a, *b, *joined;
  } cases[] = {{"", "x", "x"}, {"a", "", "a"}, {"a/", "/b", "a/b"}, {"a/", "b", "a/b"}, {"a", "/b", "a/b"},
               {"a", "b", "a/b"}};
  for (const auto& c : cases) EXPECT_EQ(JoinEventPath(c.a, c.b), c.joined) << c.a << " + " << c.b;
}

TEST_F(FileSyncManagerTest, ACreatedFileLandsUnderTheNormalisedBase) {
  // The size came with the create: the new entry has it at once.
  FileSyncEvent sized(kEventCreated | kEventFileSize, "f", "", 42, 0, 1000);
  FileSyncManager::HandleEvent(sized, "s3://b//dir///");
  auto r = f.Read("s3://b/dir/f");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stat.size, 42u);
  EXPECT_EQ(FileSyncManager::RecentTimeCount("s3://b/dir/"), 1u);
}

TEST_F(FileSyncManagerTest, AnEmptyFirstPathAppliesToTheBaseItself) {
  f.Put("s3://b/dir/", kCompleteDir, 10 * kMinute);
  FileSyncEvent e(kEventIsDir | kEventModifiedTime | kEventCreationTime, "", "", ~0ull, 5'000'000'000, 1000);
  FileSyncManager::HandleEvent(e, "s3://b//dir/");
  EXPECT_EQ(f.Read("s3://b/dir/")->stat.mtimeSec, 5000);
}

TEST_F(FileSyncManagerTest, ACorrelatedSummaryIsSuppressedButNeverOneWithoutACreationTime) {
  f.Put("s3://b/dir/", kCompleteDir, 10 * kMinute);
  FileSyncManager::HandleEvent(Event(kEventDeleted, "f", 777), "s3://b//dir");
  {
    LogCapture log;
    FileSyncManager::HandleEvent(Event(kEventDirModified, "", 777), "s3://b//dir");
    EXPECT_TRUE(log.Contains("FileSyncManager: suppressing DIR_MODIFIED for 's3://b/dir/'"));
    EXPECT_FALSE(f.Read("s3://b/dir/")->IsExpired());
  }
  // The root channel's summary of the same group arrives at the same key.
  {
    LogCapture log;
    FileSyncManager::HandleEvent(Event(kEventMultipleChanges, "dir", 777), "s3://b//");
    EXPECT_TRUE(log.Contains("suppressing MULTIPLE_CHANGES for 's3://b/dir/'"));
  }
  FileSyncManager::HandleEvent(Event(kEventDeleted, "g", 0), "s3://b//dir");
  LogCapture log;
  FileSyncManager::HandleEvent(Event(kEventDirModified, "", 0), "s3://b//dir");
  EXPECT_FALSE(log.Contains("suppressing"));
  EXPECT_TRUE(log.Contains("FileSyncManager: expired listing cache for 's3://b/dir/'"));
  EXPECT_TRUE(f.Read("s3://b/dir/")->IsExpired());
}

TEST_F(FileSyncManagerTest, TheRecentTableKeepsTheNewestTimesAndKeys) {
  for (int64_t t = 1; t <= 65; ++t) FileSyncManager::HandleEvent(Event(kEventDeleted, "f", t), "s3://b//d");
  EXPECT_EQ(FileSyncManager::RecentTimeCount("s3://b/d/"), 64u);
  EXPECT_FALSE(FileSyncManager::IsCorrelatedDirectoryEvent("s3://b/d/", 1));  // a summary of it applies again
  EXPECT_TRUE(FileSyncManager::IsCorrelatedDirectoryEvent("s3://b/d/", 2));

  FileSyncManager::ClearRecentEvents();
  // Key k's newest time is 1000 + k, so key 0 is the oldest; key 5 is then
  // refreshed and must stay.
  for (int k = 0; k < 256; ++k)
    FileSyncManager::HandleEvent(Event(kEventDeleted, "f", 1000 + k), "s3://b//k" + std::to_string(k));
  FileSyncManager::HandleEvent(Event(kEventDeleted, "f", 5000), "s3://b//k0");
  FileSyncManager::HandleEvent(Event(kEventDeleted, "f", 9000), "s3://b//new");
  EXPECT_EQ(FileSyncManager::RecentKeyCount(), 256u);
  EXPECT_EQ(FileSyncManager::RecentTimeCount("s3://b/new/"), 1u);
  EXPECT_EQ(FileSyncManager::RecentTimeCount("s3://b/k0/"), 2u);
  EXPECT_EQ(FileSyncManager::RecentTimeCount("s3://b/k1/"), 0u);
}

TEST_F(FileSyncManagerTest, IsDirWithTimesIsAPerFileEvent) {
  LogCapture log;
  FileSyncManager::HandleEvent(Event(0x4C, "sub", 55), "s3://b//d");
  EXPECT_FALSE(log.Contains("DIR_MODIFIED"));
  EXPECT_TRUE(FileSyncManager::IsCorrelatedDirectoryEvent("s3://b/d/", 55));
}

TEST_F(FileSyncManagerTest, ACreateOfAKnownFreshRecordOnlyRenewsIt) {
  // Fresh, but due sooner than a renewal (one base period from now) puts
  // it: a record laid down a full period ahead in the same millisecond
  // would look not renewed.
  f.Put("s3://b/d/f", kSpCloudStat, kMinute / 2);
  f.Put("s3://b/d/x", kCompleteDir, kMinute);
  const uint64_t fExpiry = f.Read("s3://b/d/f")->Expiry();
  {
    LogCapture log;
    FileSyncManager::HandleEvent(Event(kEventCreated, "f"), "s3://b//d");
    EXPECT_TRUE(log.Contains("File already exists in cache 's3://b/d/f'"));
    EXPECT_FALSE(log.Contains("Created file"));
  }
  EXPECT_GT(f.Read("s3://b/d/f")->Expiry(), fExpiry);
  // A fresh directory record, while the event names a file: a file entry.
  LogCapture log;
  FileSyncManager::HandleEvent(Event(kEventCreated, "x"), "s3://b//d");
  EXPECT_TRUE(log.Contains("Created file 's3://b/d/x'"));
}

TEST_F(FileSyncManagerTest, AModifiedTimeAlsoSetsTheParentsTime) {
  f.Put("s3://b/a/", kCompleteDir, 10 * kMinute);
  f.Put("s3://b/a/f", kSpCloudStat, 10 * kMinute);
  FileSyncEvent e(kEventModifiedTime, "f", "", ~0ull, 7'000'000'500, 1000);
  FileSyncManager::HandleEvent(e, "s3://b//a");
  EXPECT_EQ(f.Read("s3://b/a/f")->stat.mtimeSec, 7000);
  EXPECT_EQ(f.Read("s3://b/a/f")->stat.mtimeNsec, 500000);
  EXPECT_EQ(f.Read("s3://b/a/")->stat.mtimeSec, 7000);
}

TEST_F(FileSyncManagerTest, DeletesAndRenamesReachTheCache) {
  f.Put("s3://b/d/", kCompleteDir, 10 * kMinute, {"s3://b/d/old", "s3://b/d/gone"});
  f.Put("s3://b/d/old", kSpCloudStat, 10 * kMinute);
  f.Put("s3://b/d/gone", kSpCloudStat, 10 * kMinute);
  FileSyncManager::HandleEvent(Event(kEventDeleted, "gone"), "s3://b//d");
  FileSyncManager::HandleEvent(Event(kEventRename, "old", 1000, "s3://b/d/new"), "s3://b//d");
  auto gone = f.Read("s3://b/d/gone");
  EXPECT_TRUE(!gone || (gone->Flags() & kSpDeletionMask) != 0);
  EXPECT_TRUE(f.Read("s3://b/d/new"));
}

// Paths come from another machine: none may climb out of the watched
// location, name another scheme, or rename into another bucket.
TEST_F(FileSyncManagerTest, UnsafeReceivedPathsAreRefused) {
  f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
  struct {
    const char* name;
    FileSyncEvent event;
  } cases[] = {
      {"dot-dot first path", Event(kEventDeleted, "../other/f")},
      {"dot-dot inside", Event(kEventDeleted, "x/../../f")},
      {"scheme in first path", Event(kEventDeleted, "s3://c/f")},
      {"rename into another bucket", Event(kEventRename, "f", 1000, "s3://c/f")},
      {"rename to another scheme", Event(kEventRename, "f", 1000, "gs://b/f")},
      {"rename climbing out", Event(kEventRename, "f", 1000, "s3://b/d/../../c/f")},
      {"relative rename target", Event(kEventRename, "f", 1000, "f2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    FileSyncManager::HandleEvent(c.event, "s3://b//d");
    EXPECT_TRUE(log.Contains("FileSyncManager: refusing"));
    EXPECT_TRUE(f.Read("s3://b/d/f"));
    EXPECT_EQ(f.Read("s3://b/d/f")->Flags() & kSpDeletionMask, 0u);
  }
}

TEST_F(FileSyncManagerTest, WithoutACacheAPerFileEventOnlyWarns) {
  g_map = nullptr;
  LogCapture log;
  FileSyncManager::HandleEvent(Event(kEventCreated, "f"), "s3://b//d");
  EXPECT_TRUE(log.Contains("Failed to get remote ClientFS* for file 's3://b/d/f'"));
  FileSyncManager::HandleEvent(Event(kEventDirModified, "", 0), "s3://b//d");
  EXPECT_FALSE(log.Contains("expired listing cache"));
}

}  // namespace
