// The directory readers and the tree refresh over an in-memory bucket:
// entries and their types, when the cloud is asked again, a failure in the
// middle of a listing, hidden folders, the recursive refresh's groups and
// budget, and the merge of link records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <thread>

#include "clientfs/FileAttrib.h"
#include "libc/Resolver.h"
#include "metacache/DirectoryUsageTracker.h"
#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"

namespace {

using metacachetest::FakeClient;
using metacachetest::FakeCloudCache;

const std::string kMarker = kHiddenFolderMarker;

class DirEntries : public ::testing::Test {
 protected:
  DirEntries() : cache(fx.Store()), client(std::make_shared<FakeClient>()) {
    client->credentials.no_background_listing = true;
  }
  static std::vector<std::string> Names(const CloudList::RecordList& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(std::string(1, r->kind) + r->name);
    return names;
  }

  maptest::MapFixture fx;
  FakeCloudCache cache;
  std::shared_ptr<CloudClient> client;
};

TEST_F(DirEntries, ListDirectoryGivesTypesSizesAndSortKeys) {
  cache.objects = {"d/a", "d/sub/x"};
  DirEntryList list;
  ASSERT_EQ(cache.ListDirectory("s3://b/d/", &list, client, false), 2);
  DirEntriesResult cached = cache.CachedDirEntries("s3://b/d/", 1, 0);
  ASSERT_EQ(cached.entries.size(), 2u);
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i]->name, cached.entries[i]->name);
    EXPECT_EQ(list[i]->fileid, cached.entries[i]->SortKey());
    EXPECT_EQ(list[i]->cookie, list[i]->fileid);
  }

  CloudList::TransportStat none;
  CloudList::RecordList kinds = {
      CloudList::MakeTransportRecord('D', "s3://b/d/e/", "e", "", 9, 0),
      CloudList::MakeTransportRecordSymlink("s3://b/d/l", "l", "", 0, "target"),
      CloudList::MakeTransportRecord('F', "s3://b/d/f", "f", "", 5, 0),
      CloudList::MakeTransportRecordHardLink("s3://b/d/h", "h", "", 0, none, "/d/f", false, false, 7, {}),
  };
  DirEntryList typed;
  CommonCacheMetadataHybrid::CopyDirEntries(typed, kinds);
  ASSERT_EQ(typed.size(), 4u);
  const uint32_t types[] = {2, 5, 1, 1};
  const uint64_t sizes[] = {0, 6, 5, 0};
  for (size_t i = 0; i < typed.size(); ++i) {
    EXPECT_EQ(typed[i]->attributes->type, types[i]) << i;
    EXPECT_EQ(typed[i]->attributes->size, sizes[i]) << i;
  }
}

TEST_F(DirEntries, IncompleteDirectoryIsListedAgainAndAbsentEntryOfCompleteParentIsNot) {
  fx.Put("s3://b/p/", kSpCloudStat | kSpDirlist, 60000);
  errno = 0;
  EXPECT_EQ(cache.ListDirectory<DirEntryList>("s3://b/p/", nullptr, nullptr, false), -1);
  EXPECT_EQ(errno, EAGAIN);
  cache.objects = {"p/q"};
  DirEntryList list;
  EXPECT_EQ(cache.ListDirectory("s3://b/p/", &list, client, false), 1);
  EXPECT_EQ(cache.listings, 1);

  errno = 0;
  EXPECT_EQ(cache.ListDirectory<DirEntryList>("s3://b/p/zzz/", nullptr, client, false), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(cache.listings, 1) << "the complete parent answers";
}

// A listing that failed on a later page used to be stored as the complete
// listing of its first pages, marking the entries not yet listed deleted.
TEST_F(DirEntries, FailureInTheMiddleOfAListingKeepsTheStoredEntries) {
  cache.objects = {"d/a", "d/b", "d/c"};
  ASSERT_EQ(cache.ListDirectory<DirEntryList>("s3://b/d/", nullptr, client, false), 3);
  cache.objects = {"d/a"};  // what the pages before the failure held
  cache.failNext = 1;
  DirEntriesResult r = cache.GetDirEntriesWithFetch("s3://b/d/", client, kReadSkipCache);
  EXPECT_FALSE(r.dirRecord);
  EXPECT_EQ(r.err, -1);
  EXPECT_EQ(r.listingErrno, EIO);
  EXPECT_EQ(Names(cache.CachedDirEntries("s3://b/d/", 1, 0).entries), (std::vector<std::string>{"Fa", "Fb", "Fc"}));
  EXPECT_TRUE(cache.GetStatInfo("s3://b/d/c", nullptr, 0).record);

  cache.failNext = 1;
  errno = 0;
  EXPECT_EQ(cache.ListDirectory<DirEntryList>("s3://b/e/", nullptr, client, false), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(fx.Read("s3://b/e/")) << "no missing marker after a failure";
}

// rmdir of a folder whose one object's deletion the server had just
// confirmed, while a listing taken before that still showed the object:
// the listing made the folder again, so the program that removed it could
// not create a file of its name (its open found a folder).
TEST_F(DirEntries, AListingDoesNotMakeAgainAFolderWhoseRemovalIsInFlight) {
  cache.objects = {"d/inner"};
  ASSERT_EQ(cache.ListDirectory<DirEntryList>("s3://b/d/", nullptr, client, false), 1);
  CommonCacheMetadataMap& map = cache.map;
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization("s3://b/d/inner", map.NextCacheTransId(), true, true));
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization("s3://b/d/", map.NextCacheTransId(), true, true));
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization("s3://b/d/inner", map.NextCacheTransId(), false, false));

  errno = 0;
  EXPECT_FALSE(cache.GetAndCacheListing("s3://b/d", nullptr, client, kReadSkipCache));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(map.IsDeleteRequestedByLiveProcess("s3://b/d/")) << "the folder's own deletion still waits";

  cache.objects.clear();  // the deletion landed: the folder is gone for the listing too
  ASSERT_TRUE(map.SetNeedsDeleteSynchronization("s3://b/d/", map.NextCacheTransId(), false, false));
  cache.objects = {"d/again"};  // and another client made it again
  EXPECT_TRUE(cache.GetAndCacheListing("s3://b/d", nullptr, client, kReadSkipCache));
}

TEST_F(DirEntries, HiddenFolderKeysNeverBecomeChildrenOfAPlainDirectory) {
  cache.objects = {"d/a", "d/" + kMarker + "/x"};
  DirEntriesResult r = cache.GetDirEntriesWithFetch("s3://b/d/", client, 0);
  ASSERT_TRUE(r.dirRecord);
  EXPECT_EQ(Names(r.entries), std::vector<std::string>{"Fa"});
}

TEST_F(DirEntries, TreeRefreshBuildsGroupsFromARecursiveListing) {
  cache.objects = {"d/e/" + kMarker + "/D/d", "d/e/y", "d/x"};
  TreeGroups groups;
  HiddenRecords hidden;
  const CLOUDURI uri = cache.manager.ParseUri("s3://b/d/");
  ASSERT_TRUE(cache.ListTreeIntoGroups(client, uri, 100, "s3://b/d/", groups, hidden, nullptr));
  ASSERT_TRUE(groups.count("s3://b/d/") && groups.count("s3://b/d/e/") && groups.count("s3://b/"));
  EXPECT_FALSE(groups["s3://b/"].dirRecord);
  ASSERT_TRUE(groups["s3://b/d/"].dirRecord);
  EXPECT_EQ(groups["s3://b/d/"].dirRecord->kind, 'D');
  EXPECT_EQ(Names({groups["s3://b/d/"].children.begin(), groups["s3://b/d/"].children.end()}),
            (std::vector<std::string>{"De", "Fx"}));
  EXPECT_EQ(Names({groups["s3://b/d/e/"].children.begin(), groups["s3://b/d/e/"].children.end()}),
            std::vector<std::string>{"Fy"});

  auto wanted = std::make_shared<std::atomic<bool>>(true);
  std::atomic<bool> done{false};
  cache.ApplyListing(client, "s3://b/d/", wanted, done, cache.map.NextCacheTransId(), false);
  EXPECT_TRUE(done);
  EXPECT_EQ(Names(cache.CachedDirEntries("s3://b/d/", 1, 0).entries), (std::vector<std::string>{"De", "Fx"}));
  EXPECT_EQ(Names(cache.CachedDirEntries("s3://b/d/e/", 1, 0).entries), std::vector<std::string>{"Fy"});
}

// The whole road of a background refresh: the request, the tracker's
// grant, the pool task and the tree written into the store. (A stat's own
// fetch may commit newer records first, which the older refresh then
// rightly leaves alone; so the request is made here directly.)
TEST_F(DirEntries, BackgroundRequestRefreshesTheDirectoryTree) {
  if (tavo::real::AllocatorMismatch) GTEST_SKIP() << "a foreign allocator switches background refreshes off";
  cache.objects = {"d/f", "d/g", "d/sub/h"};
  auto background = std::make_shared<FakeClient>();
  ASSERT_TRUE(cache.MaybeFireABackgroundRecursiveListingRequest("s3://b/d/f", background, 7, false));
  auto tracker = cache.Tracker();
  for (;;) {  // until the refresh has marked the directory refreshed
    auto stat = tracker->Peek("s3://b/d/");
    ASSERT_TRUE(stat);
    if (!stat->refreshing) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(Names(cache.CachedDirEntries("s3://b/d/", 1, 0).entries),
            (std::vector<std::string>{"Dsub", "Ff", "Fg"}));
  EXPECT_EQ(Names(cache.CachedDirEntries("s3://b/d/sub/", 1, 0).entries), std::vector<std::string>{"Fh"});
}

TEST_F(DirEntries, GivenUpOrFailedRefreshWritesNothing) {
  struct Case {
    const char* what;
    bool endless;
    int failPage;
    size_t pages;
  } cases[] = {
      {"a 100th page", true, 0, 100},
      {"a failed third page", false, 3, 3},
  };
  for (const Case& c : cases) {
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.objects = {"d/a", "d/b", "d/c", "d/e"};
    fresh.pageSize = 1;
    fresh.endless = c.endless;
    fresh.failPage = c.failPage;
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> done{true};
    fresh.ApplyListing(client, "s3://b/d/", wanted, done, fresh.map.NextCacheTransId(), false);
    EXPECT_FALSE(done) << c.what;
    EXPECT_EQ(fresh.pagesFetched, c.pages) << c.what;
    EXPECT_FALSE(store.Read("s3://b/d/")) << c.what;
  }
  TreeGroups groups;
  HiddenRecords hidden;
  cache.objects = {"d/a", "d/b"};
  cache.pageSize = 1;
  EXPECT_FALSE(cache.ListTreeIntoGroups(client, cache.manager.ParseUri("s3://b/d/"), 1, "s3://b/d/", groups, hidden,
                                        nullptr));
  EXPECT_EQ(cache.pagesFetched, 1u);
}

// A tree refreshed from the bucket before this process wrote the changes
// it filed for the tree's entries (no folder of it has a hidden folder in
// the bucket yet): each entry's record shows its change, still queued or
// already taken by the writer, in the listed folder and below it. Built
// with the defaults, such records gave a tree move the defaults to write
// as every moved file's attributes. The same when the write lands and
// settles while the listing runs (the table, filed long before, is no
// longer fresh): the refresh took only the unwritten changes then.
TEST_F(DirEntries, ATreeRefreshKeepsTheChangesNotYetWrittenOrWrittenWhileItListed) {
  struct Case {
    const char* filed;
    uint32_t type;
    bool handedOut;
    bool settlesWhileListing;
  } cases[] = {
      {"s3://b/d/f", S_IFREG, false, false},
      {"s3://b/d/f", S_IFREG, true, false},
      {"s3://b/d/sub/g", S_IFREG, false, false},
      {"s3://b/d/sub/", S_IFDIR, true, false},
      {"s3://b/d/f", S_IFREG, true, true},
      {"s3://b/d/sub/g", S_IFREG, true, true},
  };
  auto posix = std::make_shared<FakeClient>();
  posix->credentials.posix_mode = Credentials::PosixMode::Enabled;
  posix->credentials.no_background_listing = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filed) +
                 (c.settlesWhileListing ? " settling" : c.handedOut ? " handed out" : " queued"));
    maptest::MapFixture store;
    FakeCloudCache fresh(store.Store());
    fresh.options.posix_mode = Credentials::PosixMode::Enabled;
    fresh.objects = {"d/f", "d/sub/g"};
    metacachetest::FileUnwrittenChange(fresh, c.filed, c.type, c.handedOut);
    if (HasFatalFailure()) return;
    // Seen again and settled, as the writer's next two passes leave it.
    if (c.settlesWhileListing)
      fresh.onPage = [&fresh] {
        for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(fresh.GetAttributesToWrite(0).empty());
        fresh.onPage = nullptr;
      };
    auto wanted = std::make_shared<std::atomic<bool>>(true);
    std::atomic<bool> done{false};
    fresh.ApplyListing(posix, "s3://b/d/", wanted, done, fresh.map.NextCacheTransId(), false);
    ASSERT_TRUE(done);
    // From the store alone: the refresh stored it.
    metacachetest::ExpectUnwrittenChange(fresh.GetStatInfo(c.filed, posix, StatNoFetchOnAgain), c.type);
  }
}

TEST(MergeSortedRecordLists, LinkRecordsJoinTheListing) {
  auto rec = [](char kind, const char* name, uint64_t size) {
    return CloudList::MakeTransportRecord(kind, std::string("s3://b/") + name, name, "", size, size * 10);
  };
  CloudList::RecordList listing = {rec('F', "a", 1), rec('F', "c", 2), rec('F', "e", 3)};
  CloudList::RecordList links = {rec('H', "b", 0), rec('f', "c", 0), rec('f', "d", 0), rec('f', "g", 0)};
  CommonCacheMetadataHybrid::MergeSortedRecordLists(listing, links, CommonCacheMetadataHybrid::PreferHardLinkOriginal);
  std::vector<std::string> got;
  for (const auto& r : listing) got.push_back(std::string(1, r->kind) + r->name);
  EXPECT_EQ(got, (std::vector<std::string>{"Fa", "Hb", "fc", "Fe", "fg"}));
  EXPECT_EQ(listing[2]->size, 2u) << "the original takes the listed size";
  EXPECT_EQ(listing[2]->mtimeMs, 20u);
}

}  // namespace
