// The stat lookup of the metadata cache over an in-memory bucket: which
// listings one fetch runs and on which threads, what a missing path leaves
// in the store, that a failed listing is reported and stores nothing, the
// lookup flags on stored records, and the two settings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/EnvMap.h"
#include "consolidation/Digest.h"
#include "libc/Resolver.h"
#include "metadata/MetadataHelpers.h"
#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/TestEnv.h"

namespace {

using metacachetest::FakeClient;
using metacachetest::FakeCloudCache;

class StatLookup : public ::testing::Test {
 protected:
  StatLookup() : cache(fx.Store()), client(std::make_shared<FakeClient>()) {
    client->credentials.no_background_listing = true;
  }
  std::shared_ptr<CloudClient> Client() { return client; }

  maptest::MapFixture fx;
  FakeCloudCache cache;
  std::shared_ptr<FakeClient> client;
};

TEST_F(StatLookup, OneFetchRunsItsJobsOnNamedThreadsAndTheNextStatAsksNothing) {
  struct Case {
    Credentials::PosixMode posix;
    std::multiset<std::string> threads;
  } cases[] = {
      {Credentials::PosixMode::Disabled, {"dir_list257", "dir_list17"}},
      // The file probe becomes the parent's listing, beside both hidden folders.
      {Credentials::PosixMode::Enabled, {"dir_list17", "dir_list17", "dir_list18", "dir_list18"}},
  };
  for (const Case& c : cases) {
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.options.posix_mode = c.posix;
    fresh.objects = {"f"};
    StatInfoResult r = fresh.GetStatInfo("s3://b/f", Client(), 0);
    ASSERT_TRUE(r.record) << r.flagsOrErrno;
    EXPECT_EQ(r.record->kind, 'F');
    if (tavo::real::AllocatorMismatch) {
      // With a foreign allocator (a sanitizer's) no thread is started:
      // every job runs in line, on this thread.
      EXPECT_EQ(fresh.threadNames.size(), c.threads.size());
      EXPECT_EQ(fresh.threadNames.count(*fresh.threadNames.begin()), c.threads.size());
    } else {
      EXPECT_EQ(fresh.threadNames, c.threads);
    }
    const int listings = fresh.listings;
    StatInfoResult again = fresh.GetStatInfo("s3://b/f", Client(), 0);
    ASSERT_TRUE(again.record);
    EXPECT_EQ(again.record->path, "s3://b/f");
    EXPECT_EQ(fresh.listings, listings) << "the second stat is answered from the store";
  }
}

// A name in a folder whose attribute table is fresh is listed without
// its folder's hidden folder: it takes its own entry from the table, as
// a file or as a directory, and no sibling's.
TEST_F(StatLookup, NameInAFreshFolderTableTakesItsOwnEntry) {
  const auto entry = [](const std::string& text, int32_t mode, int32_t uid) {
    AttributeCacheEntry e;
    e.key = consolidation::Blake3Digest(text.c_str(), 16);
    e.name = e.path = "s3://b/" + text;
    e.mode = mode;
    e.uid = uid;
    e.gid = uid;
    e.writeState = kAttrFromCloud;
    return e;
  };
  struct Case {
    const char* path;
    char kind;
    uint32_t mode;
    uint32_t uid;
  } cases[] = {
      {"s3://b/d/f", 'F', S_IFREG | 0600, 7},
      {"s3://b/d/sub", 'D', S_IFDIR | 0700, 8},
      {"s3://b/d/sub/", 'D', S_IFDIR | 0700, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.options.posix_mode = Credentials::PosixMode::Enabled;
    fresh.objects = {"d/f", "d/g", "d/sub/x"};
    AttributeRecords table;
    for (const AttributeCacheEntry& e : {entry("d/f", 0600, 7), entry("d/g", 0640, 9), entry("d/sub/", 0700, 8)})
      table.emplace(e.key, e);
    fresh.UpdateAttributeCache("b/d/" + std::string(kHiddenFolderMarker) + "/", table);
    const StatInfoResult r = fresh.GetStatInfo(c.path, Client(), 0);
    ASSERT_TRUE(r.record) << r.flagsOrErrno;
    EXPECT_EQ(r.record->kind, c.kind);
    ASSERT_TRUE(r.record->GetStat());
    EXPECT_EQ(r.record->GetStat()->mode, c.mode);
    EXPECT_EQ(r.record->GetStat()->uid, c.uid);
    for (const std::string& listed : fresh.listedLocations)
      EXPECT_NE(listed, "d/" + std::string(kHiddenFolderMarker) + "/|") << "the table was fresh";
  }
}

// A notification that another process changed the folder makes its next
// listing read the folder's hidden folder again, even within the table's
// life: the table read here before that change lacked what it wrote, and
// the records built from it showed the object's own time and defaults.
TEST_F(StatLookup, AFolderChangedElsewhereReadsItsAttributesAgain) {
  const std::string hidden = "d/" + std::string(kHiddenFolderMarker) + "/|";
  for (const bool changedElsewhere : {false, true}) {
    SCOPED_TRACE(changedElsewhere ? "changed elsewhere" : "fresh table");
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.options.posix_mode = Credentials::PosixMode::Enabled;
    fresh.objects = {"d/f"};
    fresh.UpdateAttributeCache("b/d/" + std::string(kHiddenFolderMarker) + "/", AttributeRecords());
    if (changedElsewhere) fresh.map.Locator().DirectoryChangedElsewhere("s3://b/d/");
    ASSERT_TRUE(fresh.GetStatInfo("s3://b/d/f", Client(), 0).record);
    const bool listedHidden = std::count(fresh.listedLocations.begin(), fresh.listedLocations.end(), hidden) > 0;
    EXPECT_EQ(listedHidden, changedElsewhere);
  }
}

// A change this process filed and has not written yet (its hidden folder
// in the bucket still lacks it) outlives a listing of the folder from the
// bucket: the record the listing builds shows the change, not the
// defaults. Taken from such a record, a tree move used to write the
// defaults as every moved file's attributes.
TEST_F(StatLookup, AChangeNotYetWrittenOutlivesAListingFromTheBucket) {
  struct Case {
    const char* filed;
    const char* looked;
    uint32_t type;
    bool handedOut;  // already taken by the writer
  } cases[] = {
      {"s3://b/d/f", "s3://b/d/f", S_IFREG, false},
      {"s3://b/d/f", "s3://b/d/f", S_IFREG, true},
      {"s3://b/d/sub/", "s3://b/d/sub/", S_IFDIR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filed) + (c.handedOut ? " handed out" : " filed"));
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.options.posix_mode = Credentials::PosixMode::Enabled;
    fresh.objects = {"d/f", "d/sub/x"};
    metacachetest::FileUnwrittenChange(fresh, c.filed, c.type, c.handedOut);
    if (HasFatalFailure()) return;
    metacachetest::ExpectUnwrittenChange(fresh.GetStatInfo(c.looked, Client(), 0), c.type);
  }
}

TEST_F(StatLookup, MissingPathIsRecordedInOneOrBothFormsAndAnswersFromTheStore) {
  StatInfoResult r = cache.GetStatInfo("s3://b/nope", Client(), 0);
  EXPECT_FALSE(r.record);
  EXPECT_EQ(r.flagsOrErrno, ENOENT);
  ASSERT_TRUE(fx.Read("s3://b/nope"));
  EXPECT_EQ(fx.Read("s3://b/nope")->Flags() & 0xF, kDeletedByStat);
  ASSERT_TRUE(fx.Read("s3://b/nope/"));
  EXPECT_EQ(fx.Read("s3://b/nope/")->Flags() & 0xF, kDeletedByStat);

  r = cache.GetStatInfo("s3://b/gone/", Client(), 0);
  EXPECT_EQ(r.flagsOrErrno, ENOENT);
  EXPECT_TRUE(fx.Read("s3://b/gone/"));
  EXPECT_FALSE(fx.Read("s3://b/gone")) << "a path ending in / is recorded missing once";

  const int listings = cache.listings;
  EXPECT_EQ(cache.GetStatInfo("s3://b/nope", Client(), 0).flagsOrErrno, ENOENT);
  EXPECT_EQ(cache.GetStatInfo("s3://b/gone/", Client(), 0).flagsOrErrno, ENOENT);
  EXPECT_EQ(cache.listings, listings);
}

// A transient listing failure used to be recorded as "missing" and then
// answered ENOENT from the store until the record expired.
TEST_F(StatLookup, FailedListingReportsItsErrorAndStoresNothing) {
  struct Case {
    int listingErrno;
    int expected;
  } cases[] = {{EIO, EIO}, {ETIMEDOUT, EIO}, {ECONNRESET, EIO}, {EACCES, EACCES}, {ENOENT, ENOENT}};
  for (const Case& c : cases) {
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.objects = {"f"};
    fresh.failNext = 1;
    fresh.failErrno = c.listingErrno;
    StatInfoResult r = fresh.GetStatInfo("s3://b/f", Client(), 0);
    EXPECT_FALSE(r.record);
    EXPECT_EQ(r.flagsOrErrno, c.expected) << c.listingErrno;
    EXPECT_FALSE(store.Read("s3://b/f"));
    EXPECT_FALSE(store.Read("s3://b/f/"));
    EXPECT_TRUE(fresh.GetStatInfo("s3://b/f", Client(), 0).record) << "the next stat after the fault works";
  }
}

TEST_F(StatLookup, SizeCellsOfFilesBeingWritten) {
  fx.Put("s3://b/f", kSpCloudStat, 60000);
  const SpKey128 key = CommonCacheMetadataMap::RecordKey("s3://b/f", "test");
  PendingSizeCell pending = cache.map.RegisterOpenWriter(key, 4096);
  struct Case {
    uint32_t flags;
    bool withWriter;
    uint64_t size;
  } cases[] = {
      {0, false, 4096},
      {StatNoPendingSize, false, 0},
      {StatSizeFromOpenWriters, false, 0},  // only the writers' table counts
      {StatSizeFromOpenWriters, true, 100},
      {StatSizeFromOpenWriters | StatNoPendingSize, true, 100},
  };
  for (const Case& c : cases) {
    PendingSizeCell writer;
    if (c.withWriter) writer = cache.map.RegisterOpenWriterSecondary(key, 100);
    StatInfoResult r = cache.GetStatInfo("s3://b/f", nullptr, c.flags);
    ASSERT_TRUE(r.record) << c.flags;
    EXPECT_EQ(r.record->size, c.size) << c.flags;
  }
}

// A lookup asks the size tables only while they hold something; a writer
// registered in the writers' table alone must still count.
TEST_F(StatLookup, OpenWriterAloneGivesItsSize) {
  fx.Put("s3://b/f", kSpCloudStat, 60000);
  const SpKey128 key = CommonCacheMetadataMap::RecordKey("s3://b/f", "test");
  PendingSizeCell writer = cache.map.RegisterOpenWriterSecondary(key, 100);
  StatInfoResult r = cache.GetStatInfo("s3://b/f", nullptr, StatSizeFromOpenWriters);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->size, 100u);
  cache.map.ErasePendingSize(key);
  r = cache.GetStatInfo("s3://b/f", nullptr, StatSizeFromOpenWriters);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->size, 0u);
}

TEST_F(StatLookup, DeletedAndRequestedRecordsByLookupFlags) {
  fx.Put("s3://b/d/", kSpCloudStat | kSpDirlist | kSpDirComplete, 60000, {"s3://b/d/x", "s3://b/d/c"});
  fx.Put("s3://b/d/x", kDeletedByAction, 60000);
  fx.Put("s3://b/d/c", kSpCreateRequested, 60000);
  struct Case {
    const char* path;
    uint32_t flags;
    char kind;  // 0: no record
    int error;
  } cases[] = {
      {"s3://b/d/x", 0, 0, ENOENT},
      {"s3://b/d/x", StatReportDeleted, 0, ENODATA},
      {"s3://b/d/x", StatKeepDeleted, 'U', 0},
      {"s3://b/d/c", 0, 0, ENOENT},
      {"s3://b/d/c", StatKeepDeleted, 'U', 0},
      {"s3://b/d/c", StatKeepDeleted | StatNeedDetails, 0, EAGAIN},
  };
  for (const Case& c : cases) {
    StatInfoResult r = cache.GetStatInfo(c.path, nullptr, c.flags);
    if (c.kind) {
      ASSERT_TRUE(r.record) << c.path << " " << c.flags << " " << r.flagsOrErrno;
      EXPECT_EQ(r.record->kind, c.kind);
    } else {
      EXPECT_FALSE(r.record) << c.path << " " << c.flags;
      EXPECT_EQ(r.flagsOrErrno, c.error) << c.path << " " << c.flags;
    }
  }
  char kind = 0;
  errno = 0;
  EXPECT_EQ(cache.GetObjectType("s3://b/d/x", nullptr, &kind), -2);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cache.GetObjectType("s3://b/unknown/y", nullptr, &kind), 1);
  EXPECT_EQ(cache.GetObjectFlags("s3://b/nothing", nullptr), 0u);
}

TEST_F(StatLookup, TestObjectFlagsMasksTheRequestBits) {
  fx.Put("s3://b/f", kSpCloudStat | kSpCreateRequested | kSpDeleteRequested, 60000);
  uint32_t mask = 0;
  EXPECT_TRUE(cache.TestObjectFlags("s3://b/f", nullptr, &mask));
  EXPECT_EQ(mask, 0xC0u);
  mask = kSpDeleteRequested;
  EXPECT_TRUE(cache.TestObjectFlags("s3://b/f", nullptr, &mask));
  EXPECT_EQ(mask, kSpDeleteRequested);
  mask = 0xffff;
  EXPECT_FALSE(cache.TestObjectFlags("s3://b/none", nullptr, &mask));
  EXPECT_EQ(mask, 0u);
}

TEST_F(StatLookup, SettingsFromTheEnvironment) {
  struct Case {
    const char* value;
    int64_t seconds;
  } timeouts[] = {{"5", 20}, {"21", 21}, {"abc", 20}, {nullptr, 60}};
  for (const Case& c : timeouts) {
    if (c.value) tavo::test::SetEnv("TAVO_CACHE_TIMEOUT", c.value, 1);
    else tavo::test::UnsetEnv("TAVO_CACHE_TIMEOUT");
    cache.ReadCacheTimeoutSetting();
    EXPECT_EQ(cache.cacheTimeoutSeconds, c.seconds) << (c.value ? c.value : "unset");
  }
  tavo::test::UnsetEnv("TAVO_CACHE_TIMEOUT");

  struct Speedup {
    const char* value;
    bool background;
  } speedups[] = {{"off", false}, {"no", true}, {"0", false}, {"false", false}};
  for (const Speedup& s : speedups) {
    tavo::test::SetEnv("TAVO_CLOUD_SPEEDUP", s.value, 1);
    FakeCloudCache fresh(fx.Store());
    fresh.ReadCloudSpeedupSetting();
    auto background = std::make_shared<FakeClient>();
    // A foreign allocator (a sanitizer's) switches background requests off.
    EXPECT_EQ(fresh.MaybeFireABackgroundRecursiveListingRequest("s3://b/d/", background, 7, false),
              s.background && !tavo::real::AllocatorMismatch)
        << s.value;
  }
  tavo::test::UnsetEnv("TAVO_CLOUD_SPEEDUP");
}

TEST_F(StatLookup, BackgroundRequestsStopAtTheBucketRootAndAfterShutdown) {
  auto background = std::make_shared<FakeClient>();
  EXPECT_FALSE(cache.MaybeFireABackgroundRecursiveListingRequest("s3://b/", background, 7, false));
  cache.ShutdownTracker();
  EXPECT_FALSE(cache.MaybeFireABackgroundRecursiveListingRequest("s3://b/d/", background, 7, false));
}

TEST_F(StatLookup, InsertCopyDropsTheDestinationsPendingSize) {
  fx.Put("s3://b/src", kSpCloudStat, 60000);
  const SpKey128 key = CommonCacheMetadataMap::RecordKey("s3://b/dst", "test");
  PendingSizeCell cell = cache.map.RegisterOpenWriter(key, 77);
  ASSERT_TRUE(cache.InsertCopy(cache.map.NextCacheTransId(), "s3://b/src", "s3://b/dst", false, kOriginLocal));
  EXPECT_EQ(cache.map.GetPendingSize(key), -1);
  EXPECT_TRUE(fx.Read("s3://b/dst"));
}

TEST(PathText, BaseAndDirectoryNames) {
  struct Case {
    const char* path;
    const char* base;
    const char* dir;
  } cases[] = {{"s3://b/d/e/", "e", "s3://b/d"}, {"s3://b/f", "f", "s3://b"}, {"f", "f", ""}, {"", "", ""}};
  for (const Case& c : cases) {
    EXPECT_EQ(BaseNameOf(c.path), c.base) << c.path;
    EXPECT_EQ(DirNameOf(c.path), c.dir) << c.path;
  }
  EXPECT_EQ(BucketPartOf("s3://b/k/x"), "s3://b");
  EXPECT_EQ(KeyPartOf("s3://b/k/x"), "k/x/");
}

}  // namespace

namespace {

TEST(SingleAttributeObjects, NothingIsWrittenWhenDisabledOrWithoutObjects) {
  maptest::MapFixture fx;
  metacachetest::FakeCloudCache cache(fx.Store());
  auto client = std::make_shared<metacachetest::FakeClient>();
  int created = 0;
  auto create = [&](const std::shared_ptr<CloudClient>&, const CLOUDURI&) { return ++created, 0; };
  const CLOUDURI file = cache.manager.ParseUri("s3://b/d/f");
  EXPECT_FALSE(cache.ProcessSingleAttributeObjects(file, client, 0, create));
  EXPECT_EQ(cache.listings, 0);
  EXPECT_FALSE(cache.ProcessSingleAttributeObjects(file, client, 1, create));
  ASSERT_EQ(cache.listedLocations.size(), 1u);
  EXPECT_EQ(cache.listedLocations[0], std::string("d/") + kHiddenFolderMarker + "/S/f/|");
  EXPECT_EQ(created, 0);
  EXPECT_TRUE(cache.CollectAttributeObjectsOfPath(client, "s3://b/d/").empty());
}

// Removing a symbolic link writes a removal marker beside its records; no
// marker left them standing, and a process reading the bucket later listed
// the removed link again.
TEST(SingleAttributeObjects, AnEntryWithObjectsGetsARemovalMarker) {
  maptest::MapFixture fx;
  metacachetest::FakeCloudCache cache(fx.Store());
  auto client = std::make_shared<metacachetest::FakeClient>();
  const std::string folder = std::string("d/") + kHiddenFolderMarker + "/S/f/";
  cache.objects = {folder + "b-record"};
  std::vector<std::string> created;
  auto create = [&](const std::shared_ptr<CloudClient>&, const CLOUDURI& uri) {
    created.push_back(uri.prefix + uri.name);
    return 0;
  };
  EXPECT_TRUE(cache.ProcessSingleAttributeObjects(cache.manager.ParseUri("s3://b/d/f"), client, 1, create));
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].rfind(folder + "b.D", 0), 0u) << created[0];
}

}  // namespace
