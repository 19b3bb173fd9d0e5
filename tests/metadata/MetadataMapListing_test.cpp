// The listing merge: entries that live processes are creating or holding
// survive a listing that lacks them, newer records and local deletions are
// not undone, a repeated listing changes the record in place, and readers
// in other processes see the old or the new listing, never a mix.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/GlobalOptions.h"
#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using maptest::MapFixture;
using sptest::Signal;

constexpr uint32_t kListing = kOriginListing;
const std::string kDir = "s3://b/d/";

SpKey128 Key(const std::string& path) { return SpKey128Hash(kSpDirRecordClass, path); }

CloudList::RecordPtr File(const std::string& name, const std::string& etag = "e1", uint64_t size = 1) {
  return CloudList::MakeTransportRecord('F', kDir + name, name, etag, size, 1700000000000);
}

std::vector<CloudList::RecordPtr> Files(const std::vector<std::string>& names) {
  std::vector<CloudList::RecordPtr> out;
  for (const auto& n : names) out.push_back(File(n));
  return out;
}

// Paths of the directory's entries whose child records are live.
std::vector<std::string> LiveEntries(MapFixture& f, const std::string& dir) {
  std::vector<std::string> out;
  maptest::RecordCopy d = f.Read(dir);
  if (!d) return out;
  for (uint32_t i = 0; i < d->dirEntriesCount; ++i) {
    SpKey128 k;
    std::memcpy(&k, d->Entries() + 16 * size_t{i}, sizeof k);
    SpRecordRef c = f.Store()->GetRecord(k);
    const auto* r = static_cast<const SpDirRecord*>(c.record);
    if (r && SpIsClass(r->objectClass, kSpDirRecordClass) && r->Flags() >= kPopulated) out.push_back(r->Path());
  }
  return out;
}

// The file's writer has finished: its hold goes, its create request stays.
void ReleaseHold(MapFixture& f, const std::string& path) {
  WriteSession w = f.Store()->BeginWriteSession(1, "test release");
  SpDirRecord* r = w.GetRecord(Key(path));
  ASSERT_NE(r, nullptr);
  r->detailLevel &= ~uint32_t{kSpInjected};
}

// Marks a record's owner field so that a rebuilt record shows (test only).
void MarkUid(MapFixture& f, const std::string& path) {
  WriteSession w = f.Store()->BeginWriteSession(1, "test mark");
  SpDirRecord* r = w.GetRecord(Key(path));
  ASSERT_NE(r, nullptr);
  r->stat.uid = 4242;
}

bool Merge(MapFixture& f, const std::vector<CloudList::RecordPtr>& listing, uint32_t flags = kListing) {
  return f.map.InsertDirObject(f.map.NextCacheTransId(), kDir, listing, nullptr, flags);
}

// Forks a process that runs `setUp` and then holds until released.
struct HeldChild {
  HeldChild(MapFixture& f, const std::function<bool()>& setUp) : f(f) {
    SharePersist::pthread_atfork_prepare(f.Store());
    pid = fork();
    if (pid == 0) {
      SharePersist::pthread_atfork_child(f.Store());
      const bool ok = setUp();
      ready.Send();
      release.Wait();
      _exit(ok ? 0 : 1);
    }
    SharePersist::pthread_atfork_parent(f.Store());
    EXPECT_TRUE(ready.Wait());
  }
  // Lets the child exit and reaps it; true when its set-up worked.
  bool Exit() {
    release.Send();
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  MapFixture& f;
  Signal ready, release;
  pid_t pid = -1;
};

TEST(MetadataMapListing, LiveProcessEntriesSurviveUntilTheProcessExits) {
  for (bool creating : {true, false}) {
    SCOPED_TRACE(creating ? "createRequested" : "injected");
    MapFixture f;
    ASSERT_TRUE(Merge(f, Files({"a"})));
    HeldChild child(f, [&] {
      return f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), kDir + "new", creating, kOriginLocal);
    });
    ASSERT_TRUE(Merge(f, Files({"a"})));
    EXPECT_EQ(LiveEntries(f, kDir), (std::vector<std::string>{kDir + "a", kDir + "new"}));
    ASSERT_TRUE(child.Exit());
    ASSERT_TRUE(Merge(f, Files({"a"})));
    EXPECT_EQ(LiveEntries(f, kDir), (std::vector<std::string>{kDir + "a"}));
    EXPECT_EQ(f.Read(kDir + "new"), nullptr);
  }
}

// The owner of a record decides whether its deletion is kept: a listing's
// records, folder and entries alike, belong to the process that listed,
// also a forked one that shares the parent's store.
TEST(MetadataMapListing, ListedRecordsBelongToTheListingProcess) {
  MapFixture f;
  pid_t listedBy = -1;
  HeldChild child(f, [&] { return Merge(f, Files({"a", "b"})); });
  listedBy = child.pid;
  for (const std::string& path : {kDir, kDir + "a", kDir + "b"}) {
    maptest::RecordCopy r = f.Read(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->ownerPid, listedBy) << path;
  }
  ASSERT_TRUE(child.Exit());
}

TEST(MetadataMapListing, OwnCreateIsProtectedForTheOptionsSeconds) {
  struct Case {
    int32_t seconds;  // 0: the default
    int64_t ageMs;
    bool kept;
  } cases[] = {{0, 599000, true}, {0, 601000, false}, {5, 4000, true}, {5, 6000, false}};
  GlobalOptions& options = GetGlobalOptions().primary;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.seconds) + "/" + std::to_string(c.ageMs));
    if (c.seconds) (void)GlobalOptions::ApplyOptionsText(options, "notification_create_protection_secs=5", false, true, " ");
    EXPECT_EQ(GlobalOptions::CreateRequestedProtectionSeconds(), c.seconds ? c.seconds : 600);
    MapFixture f;
    ASSERT_TRUE(Merge(f, Files({"a"})));
    ASSERT_TRUE(f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), kDir + "mine", true, kOriginLocal));
    ReleaseHold(f, kDir + "mine");
    tavo::test::LogCapture log;
    {
      MapTransaction t(f.Store(), f.map.NextCacheTransId(), "InsertDirObject", kListing);
      t.session.AdvanceNow(c.ageMs);
      ASSERT_TRUE(f.map.JustInsertDirObject(t, kDir, nullptr, Files({"a"}), nullptr, kListing));
    }
    maptest::RecordCopy mine = f.Read(kDir + "mine");
    // Deleted: erased, or left as a deletedByUpdate marker.
    EXPECT_EQ(mine && (mine->Flags() & kSpCreateRequested), c.kept) << (mine ? RecordFlagNames(mine->Flags()) : "");
    if (!c.kept && mine) {
      EXPECT_EQ(mine->Flags(), kDeletedByUpdate);
    }
    EXPECT_EQ(log.Contains("JIDO: createRequested protection expired for '" + kDir + "mine'"), !c.kept) << log.Text();
    EXPECT_EQ(log.Contains("max=" + std::to_string(c.seconds ? c.seconds : 600) + "s)"), !c.kept);
    options.notificationCreateProtectionSecs = 600;
  }
}

TEST(MetadataMapListing, NewerRecordsAndLocalDeletionsAreNotUndone) {
  MapFixture f;
  // A directory deleted here after the listing began stays deleted.
  const uint64_t listingTrans = f.map.NextCacheTransId();
  ASSERT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), kDir, kFormDir, kDeletedByAction, kOriginLocal));
  EXPECT_FALSE(f.map.InsertDirObject(listingTrans, kDir, Files({"a"}), nullptr, kListing));
  EXPECT_EQ(f.Read(kDir)->Flags(), kDeletedByAction);
  // A recursive listing does not resurrect it even when newer; mkdir does.
  EXPECT_FALSE(Merge(f, Files({"a"}), kInsertRecursive | kOriginRecursiveListing));
  EXPECT_TRUE(Merge(f, {}, kInsertMkdir));
  EXPECT_EQ(f.Read(kDir)->Flags() & ~uint32_t{kRequestedBits}, 0x60100000u);
  EXPECT_TRUE(f.Read(kDir)->Flags() & kSpCreateRequested);

  // A recursive listing leaves a record newer than its transaction alone.
  const uint64_t old = f.map.NextCacheTransId();
  ASSERT_TRUE(Merge(f, Files({"x"})));
  EXPECT_FALSE(f.map.InsertDirObject(old, kDir, Files({"y"}), nullptr, kInsertRecursive | kOriginRecursiveListing));
  EXPECT_EQ(LiveEntries(f, kDir), (std::vector<std::string>{kDir + "x"}));
  // Nor a marker, even an older one.
  f.Put("s3://b/m/", kDeletedByUpdate, 10 * 60000);
  EXPECT_FALSE(f.map.InsertDirObject(f.map.NextCacheTransId(), "s3://b/m/", Files({"y"}), nullptr,
                                     kInsertRecursive | kOriginRecursiveListing));
  EXPECT_EQ(f.Read("s3://b/m/")->Flags(), kDeletedByUpdate);
}

// Moves a record's expiry to `ms` from now (negative: in the past).
void ExpireIn(MapFixture& f, const std::string& path, int64_t ms) {
  WriteSession w = f.Store()->BeginWriteSession(1, "test expire");
  SpDirRecord* r = w.GetRecord(Key(path));
  ASSERT_NE(r, nullptr);
  r->SetExpiresIn(ms);
}

// One collection pass now, whenever the last one ran.
int Collect(MapFixture& f) {
  f.Store()->GetMasterRecord().record->gcLastStartMs = 0;
  return SharePersist::CollectGarbage(f.Store()->pimpl(), f.Store()->lock(), f.Store()->writeMutex(), 5000, 500, 10);
}

// The listed folder, or a file in it, removed here after a listing of the
// folder began; the listing's merge comes late.
struct RemovedWhileListed {
  explicit RemovedWhileListed(bool folder) : path(folder ? kDir : kDir + "a") {
    EXPECT_TRUE(Merge(f, Files({"a"})));
    listingTrans = f.map.NextCacheTransId();
    EXPECT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), path, kFormAsGiven, kDeletedByAction, kOriginLocal));
  }
  void ApplyListing(uint32_t flags) { (void)f.map.InsertDirObject(listingTrans, kDir, Files({"a"}), nullptr, flags); }

  MapFixture f;
  std::string path;
  uint64_t listingTrans = 0;
};

// The removal's queue takes the objects out of the bucket later, so a
// listing applied meanwhile may still name them. The marker outlasted its
// expiry only until the collector's next pass, and the late listing then
// made the entry again; the queue, finding it live, left its objects in
// the bucket. While the removal is under way the marker stays.
TEST(MetadataMapListing, AnEntryBeingRemovedStaysRemovedPastItsMarkersExpiry) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    RemovedWhileListed r(folder);
    MapFixture& f = r.f;
    ASSERT_TRUE(f.map.SetNeedsDeleteSynchronization(r.path, f.map.NextCacheTransId(), true, false));
    // Expired two base periods ago, long enough for the collector; the
    // parent's listing stale, though not yet for long enough to go itself
    // (a fresh one vouches for its entries).
    const int64_t period = static_cast<int64_t>(ExpiryBasePeriod());
    ExpireIn(f, r.path, -2 * period);
    ExpireIn(f, folder ? "s3://b/" : kDir, -3 * period / 4);
    EXPECT_EQ(Collect(f), 0) << "the marker, found expired, is kept";
    r.ApplyListing(kInsertRecursive | kOriginRecursiveListing);
    maptest::RecordCopy marker = f.Read(r.path);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->Flags() & kSpDeletionMask, kDeletedByAction);
    EXPECT_TRUE(marker->Flags() & kSpDeleteRequested);
  }
}

// Once the removal is done its marker expires, and an expired marker was
// taken for an old deletion the cloud no longer confirms: a listing begun
// before the removal, applied late, made the entry again. Only a listing
// begun after the removal may do that.
TEST(MetadataMapListing, AListingBegunBeforeARemovalDoesNotUndoItOnceItsMarkerExpired) {
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "folder" : "file");
    RemovedWhileListed r(folder);
    ExpireIn(r.f, r.path, -1000);
    r.ApplyListing(kListing);
    EXPECT_EQ(r.f.Read(r.path)->Flags(), kDeletedByAction);
    ASSERT_TRUE(Merge(r.f, Files({"a"})));
    EXPECT_GE(r.f.Read(r.path)->Flags(), kPopulated);
  }
}

// A tree listing writes each folder's listing with the children's records.
// Where the folder's record does not list a removed child (the record was
// collected, or listed again without it), the child's marker was kept only
// while fresh: a tree listing begun before the removal, applied once the
// marker expired, made the child live again, and with it the files the
// listing named in it.
TEST(MetadataMapListing, ATreeListingBegunBeforeARemovalDoesNotUndoItOnceItsMarkerExpired) {
  const std::string sub = kDir + "sub/", file = sub + "f";
  const auto applyTree = [&](MapFixture& f, uint64_t trans) {
    const uint32_t flags = kInsertRecursive | kOriginRecursiveListing;
    (void)f.map.InsertDirObject(trans, kDir, {CloudList::MakeTransportRecord('D', sub, "sub", "", 0, 0)}, nullptr,
                                flags);
    (void)f.map.InsertDirObject(trans, sub, {CloudList::MakeTransportRecord('F', file, "f", "e1", 1, 1700000000000)},
                                nullptr, flags);
  };
  for (const bool parentListedAgain : {false, true}) {
    SCOPED_TRACE(parentListedAgain ? "folder listed again without it" : "folder's record gone");
    MapFixture f;
    applyTree(f, f.map.NextCacheTransId());
    ASSERT_GE(f.Read(file)->Flags(), kPopulated);
    const uint64_t treeListing = f.map.NextCacheTransId();
    ASSERT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), file, kFormAsGiven, kDeletedByAction, kOriginLocal));
    ASSERT_TRUE(f.map.DeleteObject(f.map.NextCacheTransId(), sub, kFormAsGiven, kDeletedByAction, kOriginLocal));
    if (parentListedAgain) {
      ASSERT_TRUE(Merge(f, {}));
      ExpireIn(f, kDir, -1000);
    } else {
      WriteSession w = f.Store()->BeginWriteSession(1, "test erase");
      ASSERT_TRUE(w.Erase(Key(kDir)));
    }
    ExpireIn(f, sub, -1000);
    ExpireIn(f, file, -1000);

    applyTree(f, treeListing);
    for (const std::string& path : {sub, file}) {
      maptest::RecordCopy r = f.Read(path);
      EXPECT_TRUE(!r || (r->Flags() < kPopulated && (r->Flags() & kSpDeletionMask)))
          << path << ": " << RecordFlagNames(r->Flags());
    }
    // A tree listing begun after the removal makes them again.
    applyTree(f, f.map.NextCacheTransId());
    EXPECT_GE(f.Read(file)->Flags(), kPopulated);
  }
}

TEST(MetadataMapListing, RepeatedListingChangesTheRecordInPlace) {
  MapFixture f;
  ASSERT_TRUE(Merge(f, {File("a", "e1"), File("b", "e1"), File("c", "e1"), File("b", "e1", 7)}));
  maptest::RecordCopy first = f.Read(kDir);
  EXPECT_EQ(first->dirEntriesCount, 3u);  // the duplicate kept one node
  EXPECT_EQ(f.Read(kDir + "b")->stat.size, 7u);  // with the later data
  MarkUid(f, kDir + "a");
  MarkUid(f, kDir + "b");
  ASSERT_TRUE(f.map.MakeExpired(f.map.NextCacheTransId(), kDir, kFormDir));

  // c vanished: its entry stays in the record changed in place.
  ASSERT_TRUE(Merge(f, {File("a", "e1"), File("b", "e2", 7)}));
  maptest::RecordCopy second = f.Read(kDir);
  EXPECT_EQ(second->maxRecordSize, first->maxRecordSize);
  EXPECT_EQ(second->dirEntriesCount, 3u);
  EXPECT_FALSE(second->IsExpired());
  EXPECT_EQ(LiveEntries(f, kDir), (std::vector<std::string>{kDir + "a", kDir + "b"}));
  EXPECT_EQ(f.Read(kDir + "c"), nullptr);
  EXPECT_EQ(f.Read(kDir + "a")->stat.uid, 4242u);  // same tag: the record kept
  EXPECT_NE(f.Read(kDir + "b")->stat.uid, 4242u);  // changed tag: rebuilt
  EXPECT_STREQ(f.Read(kDir + "b")->Target(), "e2");
  EXPECT_EQ(f.Read(kDir)->Flags() & ~uint32_t{kRequestedBits}, 0x60100000u);

  // Too many new entries for the room left: rebuilt. A child vanishing in
  // this merge is dropped; c's entry, already without a record, is kept.
  std::vector<CloudList::RecordPtr> many = Files({"a"});
  for (int i = 0; i < 51; ++i) many.push_back(File("n" + std::to_string(i)));
  ASSERT_TRUE(Merge(f, many));
  EXPECT_EQ(f.Read(kDir)->dirEntriesCount, 53u);
  EXPECT_EQ(f.Read(kDir + "b"), nullptr);
  EXPECT_EQ(LiveEntries(f, kDir).size(), 52u);
}

// An S3 listing of a folder can name the folder's own marker object. It was
// taken for a child: the folder's record was replaced by a child's record
// with no room, the new entries were then counted into it (5 entries over
// room for 0, "overflowed dirEntriesCapacity()"), and its listing was lost.
TEST(MetadataMapListing, AListingThatNamesTheFolderItselfKeepsTheFolderRecord) {
  MapFixture f;
  std::vector<CloudList::RecordPtr> first;
  for (int i = 0; i < 40; ++i) first.push_back(File("o" + std::to_string(i)));
  ASSERT_TRUE(Merge(f, first));
  std::vector<CloudList::RecordPtr> second = Files({"o0", "o1", "n0", "n1", "n2", "n3"});
  second.push_back(CloudList::MakeTransportRecord('D', kDir, "", "ed", 0, 1700000000000));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Merge(f, second));
  f.Store()->BeginReadSession().ForAll([](const SpKey128& key, const SpRecordBase* r) {
    if (SpIsClass(r->objectClass, kSpDirRecordClass)) static_cast<const SpDirRecord*>(r)->verify("after", key);
    return true;
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  maptest::RecordCopy d = f.Read(kDir);
  ASSERT_TRUE(d);
  EXPECT_LE(d->dirEntriesCount, d->EntryCapacity());
  std::vector<std::string> expected;
  for (const char* name : {"o0", "o1", "n0", "n1", "n2", "n3"}) expected.push_back(kDir + name);
  std::vector<std::string> live = LiveEntries(f, kDir);
  std::sort(live.begin(), live.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(live, expected);
}

// A listing without the folder's own attributes (a listing of its
// entries) keeps the folder's mode and owner, changed in place or rebuilt
// for want of room.
TEST(MetadataMapListing, AListingWithoutTheFoldersAttributesKeepsThem) {
  for (const int added : {1, 60}) {
    SCOPED_TRACE(added);
    MapFixture f(Credentials::PosixMode::Enabled);
    ASSERT_TRUE(Merge(f, Files({"a"})));
    {
      WriteSession w = f.Store()->BeginWriteSession(1, "test attributes");
      SpDirRecord* r = w.GetRecord(Key(kDir));
      ASSERT_NE(r, nullptr);
      r->stat.mode = S_IFDIR | 0704;
      r->stat.uid = 4242;
    }
    std::vector<CloudList::RecordPtr> listing = Files({"a"});
    for (int i = 0; i < added; ++i) listing.push_back(File("n" + std::to_string(i)));
    ASSERT_TRUE(Merge(f, listing));
    EXPECT_EQ(f.Read(kDir)->dirEntriesCount, 1u + static_cast<uint32_t>(added));
    EXPECT_EQ(f.Read(kDir)->stat.mode, S_IFDIR | 0704u);
    EXPECT_EQ(f.Read(kDir)->stat.uid, 4242u);
  }
}

TEST(MetadataMapListing, LongExpiryAndModeBits) {
  MapFixture f;
  ASSERT_EQ(f.map.SetPosixModeForBucket("s3://b/", Credentials::PosixMode::Enabled), 0);
  ASSERT_TRUE(f.map.InsertDirObject(f.map.NextCacheTransId(), "s3://b/", Files({"a"}), nullptr,
                                    kInsertLongExpiry | kInsertRecursive | kOriginRecursiveListing));
  maptest::RecordCopy bucket = f.Read("s3://b/");
  EXPECT_EQ(bucket->Flags() & 0xe00u, 0u);
  EXPECT_GT(bucket->Expiry(), NowMs() + 9 * ExpiryBasePeriod());
  EXPECT_EQ(f.map.GetPosixModeForBucket("s3://b/", 60000), Credentials::PosixMode{});
}

// The reader counts the live entries of one generation of names; a mix of
// generations, or a partial count, is a torn listing (as when a change in
// place went into a page that the committed snapshot still shares).
TEST(MetadataMapListing, ReadersSeeTheOldOrTheNewListing) {
  constexpr int kCount = 10000;
  MapFixture f;
  auto generation = [&](char g) {
    std::vector<CloudList::RecordPtr> out;
    for (int i = 0; i < kCount; ++i) out.push_back(File(std::string(1, g) + std::to_string(i)));
    return out;
  };
  ASSERT_TRUE(Merge(f, generation('a')));
  const auto next = generation('b');

  Signal started;
  SharePersist::pthread_atfork_prepare(f.Store());
  pid_t pid = fork();
  if (pid == 0) {
    SharePersist::pthread_atfork_child(f.Store());
    started.Send();
    int bad = 0, seenNew = 0;
    for (int round = 0; round < 5000 && !bad && seenNew < 3; ++round) {
      SessionInst s = f.Store()->BeginReadSession();
      const auto* d = static_cast<const SpDirRecord*>(s.GetBase(Key(kDir)));
      if (!d) continue;
      int counts[2] = {0, 0};
      for (uint32_t i = 0; i < d->dirEntriesCount; ++i) {
        SpKey128 k;
        std::memcpy(&k, d->Entries() + 16 * size_t{i}, sizeof k);
        const auto* c = static_cast<const SpDirRecord*>(s.GetBase(k));
        if (!c || c->Flags() < kPopulated) continue;
        ++counts[c->Path()[kDir.size()] == 'b'];
      }
      if (counts[1]) ++seenNew;
      if (!((counts[0] == kCount && !counts[1]) || (counts[1] == kCount && !counts[0]))) {
        fprintf(stderr, "torn listing: %d old, %d new entries\n", counts[0], counts[1]);
        bad = 1;
      }
    }
    _exit(bad);
  }
  SharePersist::pthread_atfork_parent(f.Store());
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(f.map.MakeExpired(f.map.NextCacheTransId(), kDir, kFormDir));
  ASSERT_TRUE(Merge(f, next));
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(LiveEntries(f, kDir).size(), static_cast<size_t>(kCount));
}

}  // namespace
