// The attribute tables and their write-back, on a clock the tests move:
// local changes against listings, the two-way merge, pruning, mkdir's
// table, the writer passes (age limit, settling, requeue after a failed
// write), directory deletions, and the tracked-path patterns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/SharePersist/SpRecordTracking.h"
#include "consolidation/Digest.h"
#include "metadata/MetadataHelpers.h"
#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

namespace {

using metacachetest::FakeClient;
using metacachetest::FakeCloudCache;

// The clock and every time in the tables count nanoseconds in int64_t, so tests write durations as
// multiples of this.
constexpr int64_t kSecond = 1000000000LL;

// Each test starts its clock far beyond the previous one's, so that the
// process-wide next-prune times of earlier tests never hold it back.
int64_t FreshEpoch() {
  // Starts at 4e18 ns and grows by 1e15 per fixture. int64_t ends near 9.22e18, which leaves room
  // for about 5200 fixtures in one process before the sum overflows.
  static int64_t next = 4000000000LL * kSecond;
  next += 1000000LL * kSecond;
  return next;
}

// The uid of 7 marks a value as coming from the listing: tests that give the local entry another
// owner can tell which side won. Fields not set here keep their defaults.
AttributeCacheEntry Listed(const std::string& key, int32_t mode, int32_t state = kAttrFromCloud) {
  AttributeCacheEntry e;
  e.key = key;
  e.name = e.path = "s3://b/d/" + key;
  e.mode = mode;
  e.uid = 7;
  e.writeState = state;
  return e;
}

class AttributeCache : public ::testing::Test {
 protected:
  // The cache reads the time through the lambda on each call, so changing `now` takes effect at
  // once. The cache is built from fx's store, so fx has to stay declared before it, which also
  // means it is destroyed after it.
  AttributeCache() : cache(fx.Store()), now(FreshEpoch()) {
    cache.clockNs = [this] { return now; };
  }
  // Only the step passes through double. `now` itself is far above 2^53 and would lose its low
  // digits there.
  void Advance(double seconds) { now += static_cast<int64_t>(seconds * 1e9); }
  CLOUDURI Uri(const std::string& path) { return cache.GetClientManager().ParseUri(path); }
  // The change is filed at the current clock, so a test sets its age by calling Advance
  // afterwards.
  void Chmod(const std::string& path, int32_t mode, int32_t uid = -1) {
    AttributeChange change;
    change.mode = mode;
    change.uid = uid;
    cache.InsertAttributeEntry(path, Uri(path), change, "", "", "");
  }
  // Returns a copy, so call it again after each change to the cache. A missing table is recorded
  // as a failure and yields an empty table, because ASSERT_TRUE can't be used in a function that
  // returns a value.
  AttributeDirTable Table(const std::string& key) {
    auto table = cache.CopyAttributeTable(key);
    EXPECT_TRUE(table.has_value()) << key;
    return table.value_or(AttributeDirTable());
  }

  maptest::MapFixture fx;
  FakeCloudCache cache;
  int64_t now;
  const std::string folder = "b/d/" + std::string(kHiddenFolderMarker) + "/";
};

TEST_F(AttributeCache, TableKeysLeaveTheSchemeOut) {
  EXPECT_EQ(CommonCacheMetadataHybrid::EntryTableKey(Uri("s3://b/d/f")), folder);
  EXPECT_EQ(CommonCacheMetadataHybrid::EntryTableKey(Uri("s3://b/f")), "b/" + std::string(kHiddenFolderMarker) + "/");
  CLOUDURI azure = Uri("s3://c/d/f");
  // The account leads the key, so containers of the same name in two accounts get separate tables.
  azure.account = "acct";
  EXPECT_EQ(CommonCacheMetadataHybrid::EntryTableKey(azure), "acct/c/d/" + std::string(kHiddenFolderMarker) + "/");
}

TEST_F(AttributeCache, ListingsNeverOverwriteLocalChanges) {
  Chmod("s3://b/d/f", 0644);
  const AttributeDirTable before = Table(folder);
  ASSERT_EQ(before.entries.size(), 1u);
  // The key is taken from the table instead of being computed, so the listing below is sure to
  // collide with the local change.
  const std::string k = before.entries.begin()->first;

  // One record collides with the unsettled change and one is new. The local 0644 wins over the
  // listed 0600, L is added, and the refresh time still moves to now.
  cache.UpdateAttributeCache(folder, {{k, Listed(k, 0600)}, {"L", Listed("L", 0700)}});
  AttributeDirTable t = Table(folder);
  EXPECT_EQ(t.refreshedNs, now);
  EXPECT_EQ(t.entries[k].writeState, kAttrChanged);
  EXPECT_EQ(t.entries[k].mode, 0644);
  EXPECT_EQ(t.entries["L"].writeState, kAttrFromCloud);

  // A settled entry takes the listing, keeping its own file type.
  struct Case {
    int32_t listedMode, expected;
  };
  // With 0100644 stored, a listed 0600 gives 0100600: permissions from the listing, regular-file
  // bits from the entry. An unknown mode of -1 must pass through whole; masking it and adding the
  // type would give 0107777, which looks like a real mode.
  for (const Case c : {Case{0600, 0100600}, Case{-1, -1}}) {
    {
      std::lock_guard<std::mutex> lock(cache.attributeMutex);
      // Only the entry is settled by hand. The table's unpersisted count from Chmod is left alone,
      // so the table still counts as having unsettled changes, and that is why L survives a
      // listing without it.
      AttributeCacheEntry& e = cache.attributeTables[folder].entries[k];
      e.mode = 0100644;
      e.writeState = kAttrSettled;
    }
    cache.UpdateAttributeCache(folder, {{k, Listed(k, c.listedMode)}});
    t = Table(folder);
    EXPECT_EQ(t.entries[k].mode, c.expected) << c.listedMode;
    EXPECT_EQ(t.entries[k].writeState, kAttrFromCloud);
    EXPECT_EQ(t.entries[k].uid, 7);
    EXPECT_EQ(t.entries.count("L"), 1u) << "entries the listing lacks stay while changes are unsettled";
  }

  // Without unsettled changes the listing is the table; empty empties it.
  cache.UpdateAttributeCache("b/e/", {{"X", Listed("X", 0600)}});
  cache.UpdateAttributeCache("b/e/", {});
  EXPECT_TRUE(Table("b/e/").entries.empty());
  EXPECT_EQ(Table("b/e/").refreshedNs, now);
}

TEST_F(AttributeCache, MergeGoesBothWays) {
  {
    std::lock_guard<std::mutex> lock(cache.attributeMutex);
    AttributeDirTable& t = cache.attributeTables[folder];
    // A nonzero count makes this a table with changes still to be written. K and M then cover a
    // handed-out entry that the records also list and a settled one that they lack.
    t.unpersisted = 2;
    t.entries["K"] = Listed("K", 0100644, kAttrHandedOut);
    t.entries["K"].uid = 1;
    t.entries["M"] = Listed("M", 0100644, kAttrSettled);
  }
  AttributeRecords records = {{"K", Listed("K", 0600)}, {"N", Listed("N", 0600)}};
  // The records are both input and output. The table gains N, the records gain M, and both keep
  // the local K with uid 1 instead of the listed 7.
  cache.MergeAttributeCache(folder, records, now);
  const AttributeDirTable t = Table(folder);
  ASSERT_EQ(t.entries.size(), 3u);
  EXPECT_EQ(t.entries.at("K").writeState, kAttrHandedOut);
  EXPECT_EQ(t.entries.at("K").uid, 1);
  EXPECT_EQ(t.entries.at("N").writeState, kAttrFromCloud);
  EXPECT_EQ(t.refreshedNs, 0) << "a merge is no refresh";
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records.at("K").writeState, kAttrHandedOut);
  EXPECT_EQ(records.at("K").uid, 1);
  EXPECT_EQ(records.at("M").writeState, kAttrSettled);
}

// A listing begun before this process's write settled may lack the
// written entry or hold an older one: the entry stays, in the table and in
// the records the listing hands on, whether a single listing refreshes the
// table or a recursive one merges into it. A listing begun after the write
// is the table.
TEST_F(AttributeCache, AListingKeepsWhatSettledAfterItBegan) {
  struct Case {
    const char* what;
    AttributeRecords listed;
    // Seconds from settling to the start of the listing: -1 puts the start one second before
    // settledNs, 1 puts it one second after.
    int64_t listedAfterSettling;
    int32_t expectedMode;
  } cases[] = {
      {"lacking it", {}, -1, 0640},
      {"older", {{"K", Listed("K", 0600)}}, -1, 0640},
      {"begun after", {{"K", Listed("K", 0600)}}, 1, 0600},
  };
  for (bool merge : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(merge ? "merge, " : "refresh, ") + c.what);
      {
        std::lock_guard<std::mutex> lock(cache.attributeMutex);
        AttributeDirTable& t = cache.attributeTables[folder];
        // All six rounds use the same table, so each one resets the entries, the count and the
        // settling time.
        t.entries = {{"K", Listed("K", 0640, kAttrSettled)}};
        t.unpersisted = 0;
        t.settledNs = now;
      }
      // A copy, since the call changes the records and the same cases run again for the other
      // mode.
      AttributeRecords records = c.listed;
      const int64_t listedNs = now + c.listedAfterSettling * kSecond;
      if (merge)
        cache.MergeAttributeCache(folder, records, listedNs);
      else
        cache.RefreshAttributeCache(folder, records, listedNs);
      ASSERT_EQ(records.count("K"), 1u);
      // Compares permission bits only; file type bits are not part of this test.
      EXPECT_EQ(records.at("K").mode & 07777, c.expectedMode);
      EXPECT_EQ(Table(folder).entries["K"].mode & 07777, c.expectedMode);
    }
  }
}

TEST_F(AttributeCache, PruningKeepsYoungAndUnsettledTables) {
  tavo::test::LogCapture log;
  {
    std::lock_guard<std::mutex> lock(cache.attributeMutex);
    // These 998 are a second past the one-minute age. With "unsettled", "young" and the merged
    // table there are 1001 tables, enough to start a prune.
    for (int i = 0; i < 998; ++i) cache.attributeTables["old" + std::to_string(i)].refreshedNs = now - 61 * kSecond;
    // Its refresh time stays 0, so the unpersisted count alone keeps it from being pruned.
    cache.attributeTables["unsettled"].unpersisted = 1;  // just as old
    cache.attributeTables["young"].refreshedNs = now - 59 * kSecond;
  }
  AttributeRecords records;
  cache.MergeAttributeCache("merged", records, now);
  EXPECT_TRUE(log.Contains("AttributeCache pruned 999, leaving 2")) << "the merged table was created with time 0";
  EXPECT_TRUE(cache.CopyAttributeTable("unsettled").has_value());
  EXPECT_TRUE(cache.CopyAttributeTable("young").has_value());
}

TEST_F(AttributeCache, ThousandTablesStayAndTheNextPruneWaitsASecond) {
  tavo::test::LogCapture log;
  // Ages are set against the clock at the time of the call. Each batch needs its own tag, or it
  // would overwrite tables that are still there instead of adding to them.
  auto addOld = [&](int count, const std::string& tag) {
    std::lock_guard<std::mutex> lock(cache.attributeMutex);
    for (int i = 0; i < count; ++i)
      cache.attributeTables[tag + std::to_string(i)].refreshedNs = now - 61 * kSecond;
  };
  // 999 old tables plus "fresh" make exactly 1000, which is still allowed. One more makes 1001 and
  // the next update prunes every old one.
  addOld(999, "a");
  cache.UpdateAttributeCache("fresh", {});
  EXPECT_EQ(cache.AttributeTableCount(), 1000u);
  EXPECT_FALSE(log.Contains("AttributeCache pruned"));

  addOld(1, "b");
  cache.UpdateAttributeCache("fresh", {});
  EXPECT_TRUE(log.Contains("AttributeCache pruned 1000, leaving 1"));
  EXPECT_EQ(cache.AttributeTableCount(), 1u);

  // Back to 1001 tables, but the last prune was just now. At 0.5 s the update leaves them alone;
  // at 1.1 s it prunes again.
  addOld(1000, "c");
  Advance(0.5);
  cache.UpdateAttributeCache("fresh", {});
  EXPECT_EQ(cache.AttributeTableCount(), 1001u) << "not again within the second";
  Advance(0.6);
  cache.UpdateAttributeCache("fresh", {});
  EXPECT_EQ(cache.AttributeTableCount(), 1u);
}

TEST_F(AttributeCache, CreatedDirectoryGetsAFreshTableOnlyWithPosix) {
  const std::string own = "b/new/" + std::string(kHiddenFolderMarker) + "/";
  // With posix mode not switched on, the directory is recorded in the listing map as kind 'D' but
  // gets no attribute table.
  EXPECT_TRUE(cache.InsertCreatedDirectory("s3://b/new/"));
  EXPECT_FALSE(cache.CopyAttributeTable(own).has_value());
  const StatInfoResult r = cache.SmartGetStatInfoCache("s3://b/new/", true, 1, 0);
  ASSERT_TRUE(r.record);
  EXPECT_EQ(r.record->kind, 'D');

  cache.options.posix_mode = Credentials::PosixMode::Enabled;
  // Given without a trailing slash this time; the table key still ends the directory name with
  // one.
  EXPECT_TRUE(cache.InsertCreatedDirectory("s3://b/other"));
  const std::string otherOwn = "b/other/" + std::string(kHiddenFolderMarker) + "/";
  EXPECT_EQ(Table(otherOwn).refreshedNs, now);
  // Fresh and empty is a different answer from no table: the new directory is known to have no
  // attributes yet.
  auto [entries, fresh] = cache.GetFreshAttributeTable(otherOwn);
  EXPECT_TRUE(fresh);
  EXPECT_TRUE(entries.empty());
}

// Its single bucket is the one record the root listing can return, which shows that the root is
// answered by ListBuckets and not from the fake cache's objects.
class BucketsClient final : public CloudClient {
 public:
  int32_t RequestDirectoryStatus(const CLOUDURI&, int, int) override { return kDirStatusUnknown; }
  void ListBuckets(CloudList::RecordList& out) override {
    out.push_back(CloudList::MakeTransportRecord('D', "s3://b/", "b", "", 0, 0));
  }
  int BucketComponentCount(const char*) override { return 1; }
  bool VerifyClient() override { return true; }
  std::string BucketStorePath() override { return ""; }
  void LoadCredentialsFile(const std::string&) override {}
};

TEST_F(AttributeCache, FetchAttributeRecordsChecksPosixAndListsBucketsAtTheRoot) {
  cache.objects = {"d/f", "d/" + std::string(kHiddenFolderMarker) + "/x"};
  auto client = std::make_shared<BucketsClient>();
  CloudList::RecordList listing, hidden;
  // The mode is read from the client's credentials. When it is disabled the call returns false
  // before anything is listed.
  client->credentials.posix_mode = Credentials::PosixMode::Disabled;
  EXPECT_FALSE(cache.FetchAttributeRecords("s3://b/d", listing, hidden, client, false));
  EXPECT_EQ(cache.listings, 0);

  client->credentials.posix_mode = Credentials::PosixMode::Enabled;
  EXPECT_TRUE(cache.FetchAttributeRecords("s3://", listing, hidden, client, false));
  EXPECT_EQ(listing.size(), 1u);
  EXPECT_TRUE(hidden.empty());
  EXPECT_EQ(cache.listings, 0);

  // Drops the bucket record left from the root call, so it can't mix with the folder's records.
  listing.clear();
  EXPECT_TRUE(cache.FetchAttributeRecords("s3://b/d", listing, hidden, client, false));
  // A folder costs two listings where the root cost none, and the hidden records now hold what
  // lies under the marker folder.
  EXPECT_EQ(cache.listings, 2);
  EXPECT_FALSE(hidden.empty());
}

// ---- Write-back ----

TEST_F(AttributeCache, ChangesWithinASecondAreHandedOutOnceWithTheLastValues) {
  Chmod("s3://b/d/f", 0600);
  Advance(0.5);
  Chmod("s3://b/d/f", 0640, 5);  // the chown files the whole record again
  Advance(1.1);
  // The limit is in milliseconds and counts from the last change: that one is 1.1 s old here, past
  // the 1000 ms.
  const auto out = cache.GetAttributesToWrite(1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mode, 0640);
  EXPECT_EQ(out[0].uid, 5);
  EXPECT_EQ(out[0].presence, kAttrAll);
  // The clock stands still, so these passes show that a handed-out entry is not offered again
  // merely because a pass runs.
  for (int pass = 0; pass < 2; ++pass) EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
}

TEST_F(AttributeCache, TooRecentEntriesArePushedBackUnlessTheLimitIsZero) {
  tavo::test::LogCapture log;
  Chmod("s3://b/d/f", 0600);
  Advance(0.5);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
  EXPECT_TRUE(log.Contains("GetAttributesToWrite: Pushing back (1, 1) entries due to being too recent"));
  // A pushed-back entry still counts as unpersisted, so a later pass can pick it up. With a limit
  // of 0 the next pass does so without the clock moving.
  EXPECT_EQ(Table(folder).unpersisted, 1u);
  EXPECT_EQ(cache.GetAttributesToWrite(0).size(), 1u);
}

// Settled on the third pass, the table stays for a minute after: a tree
// refresh whose listing began before the write landed takes it from there.
TEST_F(AttributeCache, AQuietTableSettlesOnTheThirdPassAndGoesAMinuteLater) {
  Chmod("s3://b/d/f", 0600);
  // A table started by a local change holds just that change. Its refresh time is set a day back
  // so that it can't pass for a listing taken now.
  EXPECT_EQ(Table(folder).refreshedNs, now - 86400 * kSecond);
  Advance(2);
  EXPECT_EQ(cache.GetAttributesToWrite(1000).size(), 1u);
  Advance(5);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
  Advance(5);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
  // Counted from the change, the passes run at 2, 7 and 12 s, and the third one sets settledNs.
  // The table is still there at 71 s, 59 s after settling, and gone at 73 s.
  EXPECT_EQ(Table(folder).settledNs, now);
  Advance(59);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
  EXPECT_TRUE(cache.CopyAttributeTable(folder).has_value());
  Advance(2);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
  EXPECT_FALSE(cache.CopyAttributeTable(folder).has_value());
}

TEST_F(AttributeCache, AFailedWriteIsHandedOutAgain) {
  Chmod("s3://b/d/f", 0600);
  Advance(2);
  auto out = cache.GetAttributesToWrite(1000);
  ASSERT_EQ(out.size(), 1u);
  // Stands in for the writer reporting a failed write of the entry it was given.
  cache.RequeueAttributeEntry(out[0]);
  Advance(5);
  out = cache.GetAttributesToWrite(1000);
  ASSERT_EQ(out.size(), 1u) << "the change that returned success reaches the cloud";

  // A copy older than the entry's latest change brings nothing back: the
  // newer change is handed out once on its own.
  const AttributeCacheEntry stale = out[0];
  Advance(1);
  Chmod("s3://b/d/f", 0640);
  cache.RequeueAttributeEntry(stale);
  Advance(2);
  out = cache.GetAttributesToWrite(1000);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].mode, 0640);
  // The newer change has already been handed out, yet the stale copy must still be ignored;
  // otherwise 0600 would be written over 0640.
  cache.RequeueAttributeEntry(stale);
  Advance(5);
  EXPECT_TRUE(cache.GetAttributesToWrite(1000).empty());
}

TEST_F(AttributeCache, UpdateForPathFilesTheStoredAttributes) {
  auto client = std::make_shared<FakeClient>();
  client->credentials.no_background_listing = true;
  cache.UpdateAttributesForPath("s3://b/d/none", client, "", "", "");
  EXPECT_EQ(cache.AttributeTableCount(), 0u) << "an unknown path files nothing";

  CloudList::TransportStat block;
  // Stored with the regular-file bits, but filed as plain 0640: the entry made from a stored
  // record keeps the permissions only.
  block.mode = 0100640;
  block.uid = 9;
  block.gid = 8;
  block.mtime.seconds = 1234;
  ASSERT_TRUE(cache.map.AddFileEntry(cache.map.NextCacheTransId(),
                                     CloudList::MakeTransportRecordStat('F', "s3://b/d/f", "f", "e", 1000, block),
                                     nullptr, 0));
  cache.UpdateAttributesForPath("s3://b/d/f", client, "", "acl", "");
  const AttributeDirTable t = Table(folder);
  ASSERT_EQ(t.entries.size(), 1u);
  const AttributeCacheEntry& e = t.entries.begin()->second;
  EXPECT_EQ(e.mode, 0640);
  EXPECT_EQ(e.uid, 9);
  EXPECT_EQ(e.gid, 8);
  EXPECT_EQ(e.mtimeSec, 1234);
  EXPECT_EQ(e.aclHash, "acl");
}

TEST_F(AttributeCache, RemovedDirectoryDropsItsTableAndFilesADeletion) {
  const std::string own = "b/d/sub/" + std::string(kHiddenFolderMarker) + "/";
  Chmod("s3://b/d/sub/x", 0600);
  ASSERT_TRUE(cache.CopyAttributeTable(own).has_value());
  AttributeChange change;
  change.mode = S_IFDIR | 0755;
  change.uid = 3;
  // The fourth argument names the removed directory's own table, which is dropped. The entry for
  // the directory itself goes into its parent's table.
  cache.InsertAttributeEntry("s3://b/d/sub", Uri("s3://b/d/sub"), change, own, "", "");
  EXPECT_FALSE(cache.CopyAttributeTable(own).has_value());
  const AttributeDirTable parent = Table(folder);
  ASSERT_EQ(parent.entries.size(), 1u);
  const AttributeCacheEntry& e = parent.entries.begin()->second;
  // The digest covers the path within the bucket, so "b" is not part of it.
  EXPECT_EQ(e.key, consolidation::Blake3Digest("d/sub/", 16)) << "a directory's key ends in /";
  // The change passed in had a mode and uid 3, but a deletion carries no attributes: nothing is
  // marked present and every value is -1.
  EXPECT_EQ(e.presence, 0);
  EXPECT_EQ(e.mode, -1);
  EXPECT_EQ(e.uid, -1);
  EXPECT_EQ(e.gid, -1);

  // rmdir through the queue drops the table by the directory's location.
  Chmod("s3://b/d/sub/y", 0600);
  cache.RemoveCachedAttributesKey(Uri("s3://b/d/sub"));
  EXPECT_FALSE(cache.CopyAttributeTable(own).has_value());
}

// Dropping a removed directory's table leaves its parent's alone, also
// when the parent is the bucket's root: a folder removed there used to
// drop every change pending in the root.
TEST_F(AttributeCache, RemovedDirectoryKeepsItsParentsTable) {
  const std::string marker = kHiddenFolderMarker;
  // Each place is tried with and without a trailing slash, since both forms must lead to the
  // directory's own table and not to the parent's.
  const struct {
    const char* removed;  // as rmdir names it
    const char* inside;   // a file in it
    const char* beside;   // a file in its parent
    std::string own;
    std::string parent;
  } cases[] = {
      {"s3://b/d/sub", "s3://b/d/sub/x", "s3://b/d/f", "b/d/sub/" + marker + "/", folder},
      {"s3://b/d/sub/", "s3://b/d/sub/x", "s3://b/d/f", "b/d/sub/" + marker + "/", folder},
      {"s3://b/sub", "s3://b/sub/x", "s3://b/f", "b/sub/" + marker + "/", "b/" + marker + "/"},
      {"s3://b/sub/", "s3://b/sub/x", "s3://b/f", "b/sub/" + marker + "/", "b/" + marker + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.removed);
    // Tables carry over between cases. This files the directory's table anew after the previous
    // case dropped it, while the change beside it updates the same entry, so the parent stays at
    // one.
    Chmod(c.inside, 0600);
    Chmod(c.beside, 0640);
    ASSERT_TRUE(cache.CopyAttributeTable(c.own).has_value());
    cache.RemoveCachedAttributesKey(Uri(c.removed));
    EXPECT_FALSE(cache.CopyAttributeTable(c.own).has_value());
    EXPECT_EQ(Table(c.parent).entries.size(), 1u);
  }
}

TEST_F(AttributeCache, UploadFindsADirectoryInItsOwnFolder) {
  const std::string own = "b/d/" + std::string(kHiddenFolderMarker) + "/";
  const std::string parent = "b/" + std::string(kHiddenFolderMarker) + "/";
  const std::string key = consolidation::Blake3Digest("d/", 16);
  AttributeCacheEntry out;
  {
    std::lock_guard<std::mutex> lock(cache.attributeMutex);
    // The key is right but the table is the parent's, so the lookup below has to fail.
    cache.attributeTables[parent].entries[key] = Listed("d", 0755, kAttrChanged);
  }
  EXPECT_FALSE(cache.GetAttributeToWriteAndMarkAsCloudMetadataWritten(Uri("s3://b/d/"), "s3://b/d/", out));
  {
    std::lock_guard<std::mutex> lock(cache.attributeMutex);
    cache.attributeTables[own].entries[key] = Listed("d", 040755, kAttrChanged);
  }
  // The caller hands in the directory type bits, and the stored mode comes back complete with type
  // and permissions.
  out.mode = 040000;
  ASSERT_TRUE(cache.GetAttributeToWriteAndMarkAsCloudMetadataWritten(Uri("s3://b/d/"), "s3://b/d/", out));
  EXPECT_EQ(out.mode, 040755);
  EXPECT_EQ(Table(own).entries.at(key).cloudMetadataWritten, 1);
  // The upload sets only the written flag. The entry stays changed, so it is still waiting for a
  // writer pass.
  EXPECT_EQ(Table(own).entries.at(key).writeState, kAttrChanged);
}

TEST_F(AttributeCache, PendingObjectsDrainOnce) {
  EXPECT_TRUE(cache.CollectPendingAttributePaths().empty());
  cache.AddPendingAttributeObject("s3://b/d/" + std::string(kHiddenFolderMarker) + "/", "k", "payload", 7);
  const auto paths = cache.CollectPendingAttributePaths();
  ASSERT_FALSE(paths.empty());
  // rfind with position 0 matches at the start only, which makes this a prefix check.
  for (const auto& p : paths) EXPECT_EQ(p.rfind("s3://b/d/" + std::string(kHiddenFolderMarker) + "/A/", 0), 0u) << p;
  EXPECT_TRUE(cache.CollectPendingAttributePaths().empty());
}

TEST(TrackedPatterns, SchemesStayWholeAndDebugSwitchesThemOn) {
  // A colon separates patterns unless it belongs to a scheme at the start of one.
  EXPECT_EQ(ParseTrackedPathPatterns("s3://b/x*:*.log"), (std::vector<std::string>{"s3://b/x*", "*.log"}));
  EXPECT_EQ(ParseTrackedPathPatterns("::a:*s3://x:gs://"), (std::vector<std::string>{"a", "*s3", "//x", "gs://"}));

  tavo::test::SetEnv("TAVO_TRACK_DIR_OBJECT", "s3://b/x*:*.log", 1);
  tavo::test::SetEnv("TAVO_CLOUD_DEBUG", "", 1);
  EXPECT_FALSE(CommonCacheMetadataHybrid::LoadTrackedPathPatterns());
  tavo::test::SetEnv("TAVO_CLOUD_DEBUG", "1", 1);
  EXPECT_TRUE(CommonCacheMetadataHybrid::LoadTrackedPathPatterns());
  EXPECT_TRUE(IsTrackedPath("s3://b/xyz"));
  EXPECT_TRUE(IsTrackedPath("s3://c/a.log"));
  EXPECT_FALSE(IsTrackedPath("s3://b/y"));
  // The patterns are shared by the whole process, so they are cleared here to keep later tests
  // from seeing tracked paths.
  SetTrackedPathPatterns({});
  tavo::test::SetEnv("TAVO_CLOUD_DEBUG", "", 1);
}

}  // namespace
