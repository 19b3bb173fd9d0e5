// Object updates: the events each change publishes (after the commit, for
// local changes only), copies and moves, user metadata, entity tags that
// keep link data, deletes that leave newer records alone, and bad inputs.
#include <gtest/gtest.h>

#include <string>

#include "metadata/SpPathKeys.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using maptest::EventRecorder;
using maptest::MapFixture;

constexpr int64_t kMinute = 60000;
constexpr uint32_t kCompleteDir = kSpDirlist | kSpDirComplete | kSpCloudStat;

// UpdateFileEntryAdaptor and its relatives take a key instead of a path. The same class and path
// must be hashed here as for the stored record, or the update would miss it.
SpKey128 Key(const std::string& path) { return SpKey128Hash(kSpDirRecordClass, path); }

// Sets the stored times of a record directly (test set-up only).
void SetTimes(MapFixture& f, const std::string& path, int64_t mtimeSec, int64_t ctimeSec, uint64_t size) {
  // The session ends when the function returns, so the new times are in the store before the
  // caller goes on.
  WriteSession w = f.Store()->BeginWriteSession(1, "test times");
  SpDirRecord* r = w.GetRecord(Key(path));
  // Inside a helper, a failed ASSERT leaves only the helper; the calling test goes on.
  ASSERT_NE(r, nullptr);
  r->stat.mtimeSec = mtimeSec;
  r->stat.mtimeNsec = 0;
  r->stat.ctimeSec = ctimeSec;
  r->stat.ctimeNsec = 0;
  r->stat.size = size;
}

TEST(MetadataMapUpdates, EventsOfSizeAndTimeChanges) {
  // One hour ahead, and so later than both the stored 2000 and the present. The other time used,
  // 1000, is earlier than the stored one.
  const int64_t future = static_cast<int64_t>(NowMs() / 1000) + 3600;
  struct Case {
    const char* name;
    Credentials::PosixMode posixMode;
    // A size of -1 keeps the stored size, and a modification time of 0 seconds with 0 nanoseconds
    // means that none was given.
    int64_t size, mtimeSec;
    uint32_t options;
    // The expected events in their exact order. Changes that carry the same time share one event,
    // whose number joins the bits of the separate ones: 12 is 8 + 4, and 28 is 20 + 8.
    std::vector<uint32_t> types;
  } cases[] = {
      // The change time follows a later modification time exactly.
      {"both times, equal", Credentials::PosixMode::Enabled, -1, future, 0, {12}},
      // An earlier modification time leaves the change time, which is then refreshed.
      {"both times, apart", Credentials::PosixMode::Enabled, -1, 1000, 0, {8, 4}},
      {"size and equal times", Credentials::PosixMode::Disabled, 500, future, 0, {28}},
      {"size and times apart", Credentials::PosixMode::Enabled, 500, 1000, 0, {20, 8}},
      {"size only", Credentials::PosixMode::Enabled, 500, 0, 0, {24}},
      {"lock released", Credentials::PosixMode::Disabled, 500, 0, kUpdateReleaseLock, {24, 0x82}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MapFixture f(c.posixMode);
    f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
    // Every case starts from size 10 and two equal times of 2000, so each size or time that a case
    // gives is a real change.
    SetTimes(f, "s3://b/d/f", 2000, 2000, 10);
    // Created after the set-up, so it holds only what the update publishes.
    EventRecorder rec;
    // Stays false if no batch arrives, so a missing publication fails the test as well.
    bool committedWhenPublished = false;
    rec.onBatch = [&](const std::vector<CollectedEvent>&) {
      // The sink runs after the commit: a new session sees the change.
      auto r = f.Read("s3://b/d/f");
      // Where the size is left alone there is no new size to look for, and the check only asks
      // that the record can be read from inside the callback.
      committedWhenPublished = r && (c.size == -1 || r->stat.size == static_cast<uint64_t>(c.size));
    };
    ASSERT_TRUE(f.map.UpdateFileEntryAdaptor(f.map.NextCacheTransId(), Key("s3://b/d/f"), c.size, c.mtimeSec, 0, 0,
                                             -1, -1, -1, kSpCloudStat, c.options, kOriginLocal));
    EXPECT_EQ(rec.Types(), c.types);
    // An update publishes all its events as one batch, even where two of them are expected.
    EXPECT_EQ(rec.batches, 1);
    EXPECT_TRUE(committedWhenPublished);
    for (const auto& e : rec.events) EXPECT_EQ(e.uri, "s3://b/d/f");
  }
}

TEST(MetadataMapUpdates, OnlyLocalChangesPublishEvents) {
  for (uint32_t origin : {kOriginNotification, kOriginRecursiveListing, kOriginListing}) {
    MapFixture f(Credentials::PosixMode::Enabled);
    f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
    EventRecorder rec;
    ASSERT_TRUE(f.map.UpdateFileEntryAdaptor(f.map.NextCacheTransId(), Key("s3://b/d/f"), 77, 0, 0, 0, -1, -1, -1,
                                             kSpCloudStat, 0, origin));
    // Proves that the update took effect; without this, an update that did nothing would also pass
    // the check for no events.
    EXPECT_EQ(f.Read("s3://b/d/f")->stat.size, 77u);
    EXPECT_TRUE(rec.events.empty()) << origin;
  }
}

TEST(MetadataMapUpdates, PlaceholderBecomingRealIsACompletedCreate) {
  MapFixture f;
  // The placeholder is made before the recorder exists, so its own events are not counted below.
  ASSERT_TRUE(f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), "s3://b/d/new", true, kOriginLocal));
  EventRecorder rec;
  ASSERT_TRUE(f.map.UpdateFileEntryAdaptor(f.map.NextCacheTransId(), Key("s3://b/d/new"), 9, 0, 0, 0, -1, -1, -1,
                                           kSpCloudStat, 0, kOriginLocal));
  // The same pair as for a size change that releases the writer lock: the size event first, then
  // the one that completes the file.
  EXPECT_EQ(rec.Types(), (std::vector<uint32_t>{24, 0x82}));
  EXPECT_FALSE(f.Read("s3://b/d/new")->Flags() & kSpInjected);
}

TEST(MetadataMapUpdates, CopiesAndMoves) {
  MapFixture f;
  auto file = CloudList::MakeTransportRecordStat(
      'F', "s3://b/src/f", "f", "etag-1", 5000,
      CloudList::TransportStat{S_IFREG | 0640, 7, 8, 321, {5, 0}, {5, 0}, {5, 0}, 0x42});
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), file, nullptr, kOriginLocal));
  // Makes sure the number was stored to begin with; otherwise the later comparison between the
  // copy and the moved file would mean little.
  ASSERT_EQ(f.Read("s3://b/src/f")->stat.linkKey, 0x42u);

  struct Case {
    const char* name;
    const char* source;
    const char* destination;
    bool move;
    bool result;
    std::vector<uint32_t> types;
  } cases[] = {
      {"file copy", "s3://b/src/f", "s3://b/dst/f", false, true, {2, 0x82, 28}},
      {"copy of an unknown source", "s3://b/src/none", "s3://b/dst/n", false, true, {2, 0x82}},
      {"file move", "s3://b/src/f", "s3://b/dst/m", true, true, {0x83, 28}},
  };
  // The cases share one fixture and their order matters. The move comes last because it turns the
  // source into a deletion marker, and the file copy before it still needs that source.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder rec;
    EXPECT_EQ(f.map.InsertCopy(f.map.NextCacheTransId(), c.source, c.destination, c.move, kOriginLocal), c.result);
    EXPECT_EQ(rec.Types(), c.types);
  }
  auto copy = f.Read("s3://b/dst/f");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->Target(), "etag-1");
  EXPECT_EQ(copy->stat.size, 321u);
  EXPECT_EQ(copy->stat.mode, static_cast<uint32_t>(S_IFREG | 0640));
  auto unknown = f.Read("s3://b/dst/n");
  ASSERT_NE(unknown, nullptr);
  // Copying a source without a record still succeeds: the destination becomes a placeholder with
  // this one flag and nothing known about its content.
  EXPECT_EQ(unknown->Flags(), kSpInjected);
  // The whole flag word is compared, so nothing but the deletion code may be left on the source.
  EXPECT_EQ(f.Read("s3://b/src/f")->Flags(), kDeletedByAction);  // moved away
  // A moved file keeps the inode number kept with it; a copy is another file.
  EXPECT_EQ(copy->stat.linkKey, 0u);
  ASSERT_NE(f.Read("s3://b/dst/m"), nullptr);
  EXPECT_EQ(f.Read("s3://b/dst/m")->stat.linkKey, 0x42u);
  // The destination folder lists its new entries.
  MetadataRecordHandle h = f.map.GetRecordHandle("s3://b/dst/");
  ASSERT_NE(h.record, nullptr);
  // One entry for each case: f, n and m. The placeholder from the unknown source counts too, and
  // the folder itself was made by these inserts, not by the set-up.
  EXPECT_EQ(h.record->dirEntriesCount, 3u);
}

TEST(MetadataMapUpdates, DirectoryCopies) {
  MapFixture f;
  f.Put("s3://b/src/", kCompleteDir, 10 * kMinute);
  f.Put("s3://b/busy/", kSpDirlist | kSpCloudStat, 10 * kMinute);  // incomplete listing
  EventRecorder rec;
  // A directory copy is refused when the destination already has a record with an incomplete
  // listing. The two checks below make sure the refusal changed and published nothing.
  EXPECT_FALSE(f.map.InsertCopy(f.map.NextCacheTransId(), "s3://b/src/", "s3://b/busy/", false, kOriginLocal));
  EXPECT_EQ(f.Read("s3://b/busy/")->Flags(), kSpDirlist | kSpCloudStat);
  EXPECT_TRUE(rec.events.empty());

  EXPECT_TRUE(f.map.InsertCopy(f.map.NextCacheTransId(), "s3://b/src/", "s3://b/new/", false, kOriginLocal));
  auto d = f.Read("s3://b/new/");
  ASSERT_NE(d, nullptr);
  // A destination without a record becomes a folder with a complete listing, so lookups in it can
  // answer known absent.
  EXPECT_EQ(d->Flags(), kSpCloudStat | kSpDirlist | kSpDirComplete);
  EXPECT_EQ(rec.Types(), (std::vector<uint32_t>{0x42, 0xC2, 0x4C}));
}

// UpdateETag and InsertCopy rebuilt the record without its link data: the
// flags still said "hard-link original", but target and back links were gone.
TEST(MetadataMapUpdates, RebuiltRecordsKeepLinkData) {
  MapFixture f;
  // Two names of different length, so that the comparison below covers the order and the full text
  // of each.
  const std::vector<std::string> links = {"/b/d/second-name-with-a-long-path", "/b/d/third"};
  auto original = CloudList::MakeTransportRecordHardLink(
      "s3://b/d/orig", "orig", "e1", 1000, CloudList::TransportStat{S_IFREG | 0644, 1, 1, 10, {1, 0}, {1, 0}, {1, 0}}, "",
      false, true, 42, links);
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), original, nullptr, kOriginLocal));
  auto symlink = CloudList::MakeTransportRecordSymlink("s3://b/d/ln", "ln", "e1", 1000, "some/target/file");
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), symlink, nullptr, kOriginLocal));

  SpPathKeys keys(&f.map, "s3://b/d/orig");
  // Must run before the copy: the loop below expects "e2" on both records, so the copy has to be
  // made from the updated one.
  ASSERT_TRUE(keys.UpdateETag("e2"));
  ASSERT_TRUE(f.map.InsertCopy(f.map.NextCacheTransId(), "s3://b/d/orig", "s3://b/d/copy", false, kOriginLocal));
  SpPathKeys lnKeys(&f.map, "s3://b/d/ln");
  ASSERT_TRUE(lnKeys.UpdateETag("e3"));
  for (const char* path : {"s3://b/d/orig", "s3://b/d/copy"}) {
    SCOPED_TRACE(path);
    auto r = f.Read(path);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->Target(), "e2");
    EXPECT_TRUE(r->Flags() & kSpHardOriginal);
    EXPECT_EQ(r->BackLinks(), links);
    // Unlike the copy of a plain file, whose number is 0, the copy of a hard-link original keeps
    // the 42.
    EXPECT_EQ(r->stat.linkKey, 42u);
  }
  auto ln = f.Read("s3://b/d/ln");
  ASSERT_NE(ln, nullptr);
  ASSERT_NE(ln->LinkTarget(), nullptr);
  EXPECT_STREQ(ln->LinkTarget(), "some/target/file");
  // A symlink's record holds two separate strings: Target is the entity tag, which changes, and
  // LinkTarget is where the link points, which must survive the change.
  EXPECT_STREQ(ln->Target(), "e3");
}

TEST(MetadataMapUpdates, UserMetadataAppendReplaceRemove) {
  MapFixture f;
  SpPathKeys keys(&f.map, "s3://b/d/f");
  f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
  keys.SetUserMetadata("a", "1", 1);
  keys.SetUserMetadata("b", "22", 2);
  EXPECT_EQ(keys.GetUserMetadata("a"), "1");
  // The new value is longer than the old one, 3 bytes instead of 1, so it does not fit in the old
  // place, and the neighbour "b" must come through unharmed.
  keys.SetUserMetadata("a", "333", 3);
  EXPECT_EQ(keys.GetUserMetadata("a"), "333");
  EXPECT_EQ(keys.GetUserMetadata("b"), "22");
  // A null value with length 0 removes the name; reading it then gives nullopt, not an empty
  // string.
  keys.SetUserMetadata("a", nullptr, 0);
  EXPECT_EQ(keys.GetUserMetadata("a"), std::nullopt);
  EXPECT_EQ(keys.GetUserMetadata("b"), "22");
  EXPECT_TRUE(f.map.UpdateMetadata(f.map.NextCacheTransId(), keys.MetadataKey(), "", "x", 1));  // no name: nothing
  EXPECT_EQ(keys.GetUserMetadata(""), std::nullopt);
}

// A listing that began before another process's create must not turn the
// newer placeholder into a "missing" marker: InjectMissing with the older
// transaction number used to mark it and then report false.
TEST(MetadataMapUpdates, StaleListingLeavesNewerRecordAlone) {
  MapFixture f;
  // Taken before the placeholder's number, which makes the listing the older of the two
  // transactions, whatever the order of the calls that follow.
  const uint64_t listingStarted = f.map.NextCacheTransId();
  ASSERT_TRUE(f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), "s3://b/d/new", true, kOriginLocal));
  EXPECT_FALSE(f.map.InjectMissing(listingStarted, "s3://b/d/new", kFormFile, kDeletedByStat, kOriginListing));
  auto r = f.Read("s3://b/d/new");
  ASSERT_NE(r, nullptr);
  // Compared as a whole word: the refused call must neither add a deletion code nor drop the
  // create request.
  EXPECT_EQ(r->Flags(), kSpInjected | kSpCreateRequested);
  // A newer transaction may mark it.
  EXPECT_TRUE(f.map.InjectMissing(f.map.NextCacheTransId(), "s3://b/d/new", kFormFile, kDeletedByStat, kOriginListing));
  // An accepted marker replaces the flag word, so the placeholder flag and the create request are
  // both gone.
  EXPECT_EQ(f.Read("s3://b/d/new")->Flags(), kDeletedByStat);
  // A marker of any code is not marked again by a listing.
  EXPECT_FALSE(f.map.InjectMissing(f.map.NextCacheTransId(), "s3://b/d/new", kFormFile, kDeletedByStat, kOriginListing));
  // No record: a marker is made.
  EXPECT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), "s3://b/d/other", kFormFile, kDeletedByAction, kOriginLocal));
  EXPECT_EQ(f.Read("s3://b/d/other")->Flags(), kDeletedByAction);
}

TEST(MetadataMapUpdates, ClosedStoreAnswersFalseOrZero) {
  MapFixture f;
  f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
  // Only the store is closed; the map object lives on, and each call below has to notice this by
  // itself.
  f.Store()->Close();
  auto& m = f.map;
  const uint64_t tx = m.NextCacheTransId();
  EXPECT_EQ(tx, 1u);
  MetadataRecordHandle h = m.LookupRecord("s3://b/d/f", true, 1, true);
  EXPECT_EQ(h.record, nullptr);
  // Without a store nothing is known, so the answer must stay empty. Known absent would claim that
  // the object does not exist.
  EXPECT_FALSE(h.knownAbsent);
  EXPECT_EQ(m.GetRecordHandle("s3://b/d/f").record, nullptr);
  EXPECT_FALSE(m.IsWriterLockedByLiveProcess("s3://b/d/f"));
  EXPECT_FALSE(m.IsCreateRequestedByLiveProcess("s3://b/d/f"));
  EXPECT_FALSE(m.SetNeedsCreateSynchronization("s3://b/d/f", tx, true));
  EXPECT_FALSE(m.ClearCreateRequested("s3://b/d/f", tx));
  EXPECT_FALSE(m.AddFileEntry(tx, CloudList::MakeTransportRecord('F', "s3://b/d/g", "g", "", 1, 1), nullptr, 0));
  EXPECT_FALSE(m.AddFilePlaceHolderEntry(tx, "s3://b/d/g", true, 0));
  EXPECT_FALSE(m.DeleteObject(tx, "s3://b/d/f", kFormFile, kDeletedByAction, 0));
  EXPECT_FALSE(m.MakeExpired(tx, "s3://b/d/f", kFormFile));
  EXPECT_FALSE(m.InsertCopy(tx, "s3://b/d/f", "s3://b/d/h", false, 0));
  EXPECT_FALSE(m.UpdateETag(tx, Key("s3://b/d/f"), "x"));
  EXPECT_FALSE(m.UpdateMetadata(tx, Key("s3://b/d/f"), "n", "v", 1));
  EXPECT_EQ(m.GetPosixModeForBucket("s3://b/", 60000), Credentials::PosixMode::None);
  // This call returns an error number, not a bool: 0 is success, so a closed store must give
  // something else.
  EXPECT_NE(m.SetPosixModeForBucket("s3://b/", Credentials::PosixMode::Enabled), 0);
  SpPathKeys keys(&m, "s3://b/d/f");
  EXPECT_EQ(keys.GetCachedFlags(), 0u);
  EXPECT_EQ(keys.GetUserMetadata("n"), std::nullopt);
  EXPECT_FALSE(keys.WasDeletedByAction());
}

TEST(MetadataMapUpdates, OddPathsRoundTripAndMalformedOnesAreReported) {
  MapFixture f;
  const std::string longName(1024, 'k');
  // Each path has to come back byte for byte: a very long name, one with bytes outside ASCII, and
  // one whose percent signs must not be taken for escapes or format directives.
  const std::string paths[] = {
      "s3://b/d/" + longName,
      "s3://b/d/\x2E\xF3\xBB\xBE\x80",  // the hidden-folder marker as a name
      "s3://b/d/100%25 %s %n",
      "s3://b/d/\xC3\xA9t\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const auto& p : paths) {
    SCOPED_TRACE(p.substr(0, 40));
    ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), CloudList::MakeTransportRecord('F', p, "", "", 3, 1000),
                                   nullptr, kOriginLocal));
    MetadataRecordHandle h = f.map.LookupRecord(p, false, 1, false);
    ASSERT_NE(h.record, nullptr);
    EXPECT_EQ(std::string(h.record->Path()), p);
    EXPECT_EQ(CommonCacheMetadataMap::MakeTransportRecordFromRecord(h.record)->name, p.substr(9));
  }
  for (const char* bad : {"relative/path", "s3://b/d//"}) {
    SCOPED_TRACE(bad);
    // Started anew for each path, because GetCapturedStderr ends the capture.
    testing::internal::CaptureStderr();
    // The call answers true even for a malformed path, so only the text on stderr shows that the
    // path was reported.
    EXPECT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), bad, kFormAsGiven, kDeletedByAction, kOriginLocal));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed for path: '"), std::string::npos);
  }
}

// A path longer than any record can hold: the add fails, and lookups find
// no record without calling the path absent, even under a complete listing.
TEST(MetadataMapUpdates, PathTooLongForARecord) {
  MapFixture f;
  f.Put("s3://b/d/", kCompleteDir, 10 * kMinute);
  // 5009 characters in all, while the test above stores a name of 1024 without trouble.
  const std::string p = "s3://b/d/" + std::string(5000, 'x');
  EXPECT_FALSE(f.map.AddFileEntry(f.map.NextCacheTransId(), CloudList::MakeTransportRecord('F', p, "", "", 3, 1000),
                                  nullptr, kOriginLocal));
  EXPECT_FALSE(f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), p, true, kOriginLocal));
  // With tryDirForm set, the directory form of the path is tried as well, and it must fail just as
  // quietly.
  MetadataRecordHandle h = f.map.LookupRecord(p, true, 1, false);
  EXPECT_EQ(h.record, nullptr);
  // A shorter name without a record would be known absent under this complete listing. This path
  // could not have been recorded at all, so its missing record proves nothing.
  EXPECT_FALSE(h.knownAbsent);
}

TEST(MetadataMapUpdates, AddsLinkIntoParentsUpToAPopulatedAncestor) {
  MapFixture f;
  f.Put("s3://b/a/", kDeletedByAction, 10 * kMinute);  // a deleted marker parent
  auto rec = CloudList::MakeTransportRecord('F', "s3://b/a/b/c", "c", "", 1, 1000);
  ASSERT_TRUE(f.map.AddFileEntry(f.map.NextCacheTransId(), rec, nullptr, kOriginLocal));
  auto b = f.Read("s3://b/a/b/");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dirEntriesCount, 1u);
  auto a = f.Read("s3://b/a/");
  EXPECT_EQ(a->Flags(), kSpDirlist);  // the marker became an incomplete listing
  EXPECT_EQ(a->dirEntriesCount, 1u);
  ASSERT_NE(f.Read("s3://b/"), nullptr);
  // Adding a child a populated parent already lists leaves it unchanged
  // (and the link reports that nothing was added).
  EXPECT_FALSE(f.map.AddFileEntry(f.map.NextCacheTransId(), rec, nullptr, kOriginLocal));
  // The false above does not mean a lost entry: the parent still lists the child, and only once.
  EXPECT_EQ(f.Read("s3://b/a/b/")->dirEntriesCount, 1u);
}

TEST(MetadataMapUpdates, PosixModeOfABucket) {
  MapFixture f;
  EXPECT_EQ(f.map.GetPosixModeForBucket("s3://b", 60000), Credentials::PosixMode::None);
  tavo::test::LogCapture log;
  // Given without a trailing slash; the log line checked below shows the path with the slash
  // added.
  EXPECT_EQ(f.map.SetPosixModeForBucket("s3://b", Credentials::PosixMode::EnabledWithMetadata), 0);
  EXPECT_EQ(f.map.GetPosixModeForBucket("s3://b", 60000), Credentials::PosixMode::EnabledWithMetadata);
  EXPECT_TRUE(log.Contains("Persisted posix mode for s3://b/, mode = 4")) << log.Text();
  // Written longer ago than the caller accepts.
  EXPECT_EQ(f.map.GetPosixModeForBucket("s3://b", -1000), Credentials::PosixMode::None);
}

}  // namespace
