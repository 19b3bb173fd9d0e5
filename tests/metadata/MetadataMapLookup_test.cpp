// Lookups under the expiry rules on a real store, the renewals they make,
// and what a process leaves behind when it dies: placeholders, request
// flags and writer locks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "tests/metadata/MapTestUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using maptest::MapFixture;
using sptest::Signal;

// The flag word of a folder whose listing is complete. Under such a parent, while it is fresh, a
// child without a record is answered as known absent. Tests that must not get that answer leave
// kSpDirComplete out.
constexpr uint32_t kCompleteDir = kSpDirlist | kSpDirComplete | kSpCloudStat;
constexpr int64_t kMinute = 60000;

// The three answers, told apart by two fields of the handle: Record has a non-null record,
// KnownAbsent has a null record with knownAbsent set, and Empty has neither, so it says nothing
// about whether the object exists.
enum class Want { Record, KnownAbsent, Empty };

struct LookupCase {
  const char* name;
  // The parent "s3://b/d/" and the looked-up record: flag words and expiry
  // offsets from now; a flag word of ~0 means no record.
  uint32_t parentFlags;
  // In milliseconds; a negative offset lies in the past, so -kMinute is an expiry one minute ago.
  int64_t parentExpiresIn;
  const char* recordPath;
  uint32_t recordFlags;
  int64_t recordExpiresIn;
  const char* lookupPath;
  bool tryDirForm, returnMarkers;
  Want want;
  // The expected count in the handle: 0 when nothing was renewed, 1 for the record alone, 2 as
  // soon as the parent was renewed. A 2 does not tell whether the record was renewed too, which is
  // why recordRenewed is checked apart.
  int extended;
  bool recordRenewed;  // the record's expiry lies in the future afterwards
};

constexpr uint32_t kNone = ~0u;

// The cases come in pairs that fence in a limit. A record expired for 10 minutes is renewed under
// a good parent, one expired for 120 minutes is not. A parent 10000 ms from its expiry is renewed,
// one 10 minutes away is left alone. A change to either limit in the map should be checked against
// these offsets.
const LookupCase kCases[] = {
    {"fresh complete parent: child known absent", kCompleteDir, 10 * kMinute, "", kNone, 0, "s3://b/d/x", false,
     false, Want::KnownAbsent, 0, false},
    {"stale parent: empty handle", kCompleteDir, -kMinute, "", kNone, 0, "s3://b/d/x", false, false, Want::Empty, 0,
     false},
    {"expired 10 min, good parent: renewed", kCompleteDir, 10 * kMinute, "s3://b/d/f", kSpCloudStat, -10 * kMinute,
     "s3://b/d/f", false, false, Want::Record, 1, true},
    {"expired 2 h, good parent: not renewed", kCompleteDir, 10 * kMinute, "s3://b/d/f", kSpCloudStat,
     -120 * kMinute, "s3://b/d/f", false, false, Want::Empty, 0, false},
    {"fresh record, parent about to expire: parent renewed", kCompleteDir, 10000, "s3://b/d/f", kSpCloudStat,
     10 * kMinute, "s3://b/d/f", false, false, Want::Record, 2, true},
    {"marker below the bucket: known absent", kNone, 0, "s3://b/d/m", kDeletedByAction, 10 * kMinute, "s3://b/d/m",
     false, false, Want::KnownAbsent, 0, true},
    {"marker below the bucket, returnMarkers: the marker", kNone, 0, "s3://b/d/m", kDeletedByAction, 10 * kMinute,
     "s3://b/d/m", false, true, Want::Record, 0, true},
    {"marker at the bucket level: empty", kNone, 0, "s3://b/", kDeletedByAction, 10 * kMinute, "s3://b/", false,
     false, Want::Empty, 0, true},
    {"tryDirForm finds the directory form", kCompleteDir, 10 * kMinute, "s3://b/d/sub/", kSpDirlist | kSpCloudStat,
     10 * kMinute, "s3://b/d/sub", true, false, Want::Record, 0, true},
    {"without tryDirForm the directory form is not looked at", kCompleteDir, 10 * kMinute, "s3://b/d/sub/",
     kSpDirlist | kSpCloudStat, 10 * kMinute, "s3://b/d/sub", false, false, Want::KnownAbsent, 0, true},
    {"expired pending delete is renewed with its parent", kCompleteDir, 10000, "s3://b/d/gone",
     kSpDeleteRequested | kDeletedByAction, -10 * kMinute, "s3://b/d/gone", false, false, Want::Record, 2, true},
    {"tryDirForm + returnMarkers renews a pending delete", kNone, 0, "s3://b/d/gone",
     kSpDeleteRequested | kDeletedByAction, 10000, "s3://b/d/gone", true, true, Want::Record, 1, true},
    {"marker inside a hidden folder: not known absent", kNone, 0, "s3://b/d/\x2E\xF3\xBB\xBE\x80/a", kDeletedByAction,
     10 * kMinute, "s3://b/d/\x2E\xF3\xBB\xBE\x80/a", false, false, Want::Empty, 0, true},
};

// Each case gets its own fixture, so neither records nor what a lookup remembers about a folder
// can carry over into the next case.
TEST(MetadataMapLookup, ExpiryRules) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MapFixture f;
    if (c.parentFlags != kNone) f.Put("s3://b/d/", c.parentFlags, c.parentExpiresIn, {});
    if (c.recordFlags != kNone) f.Put(c.recordPath, c.recordFlags, c.recordExpiresIn);
    // Taken before the lookup, which may move it. The 0 for a missing parent is not compared with
    // anything, because both cases that expect 2 have a parent record.
    const uint64_t parentExpiry = c.parentFlags != kNone ? f.Read("s3://b/d/")->Expiry() : 0;
    {
      // The handle lives in its own block, so it is destroyed before the records are read again
      // below.
      MetadataRecordHandle h = f.map.LookupRecord(c.lookupPath, c.tryDirForm, 1, c.returnMarkers);
      EXPECT_EQ(h.record != nullptr, c.want == Want::Record);
      EXPECT_EQ(h.knownAbsent, c.want == Want::KnownAbsent);
      EXPECT_EQ(h.extended, c.extended);
      if (h.record) {
        EXPECT_STREQ(h.record->Path(), c.recordPath);
      }
    }
    if (c.recordFlags != kNone) {
      // Read anew from the store, so a renewal that was reported but did not reach the store fails
      // here.
      auto after = f.Read(c.recordPath);
      ASSERT_NE(after, nullptr);
      // For the records expired for 10 minutes this proves that a new expiry was stored. For those
      // that were fresh from the start it only shows that the lookup did not spoil them.
      EXPECT_EQ(!after->IsExpired(), c.recordRenewed);
    }
    if (c.extended == 2) {
      EXPECT_GT(f.Read("s3://b/d/")->Expiry(), parentExpiry);
    }
  }
}

// A lookup skips reading a folder it last saw far from expiry; that must
// hold for that folder only. The second folder's record is about to
// expire, and a lookup in it must still renew it.
TEST(MetadataMapLookup, FolderFarFromExpiryLeavesAnotherFolderRenewed) {
  MapFixture f;
  f.Put("s3://b/d/", kCompleteDir, 10 * kMinute);
  f.Put("s3://b/d/f", kSpCloudStat, 10 * kMinute);
  // 10000 ms is close enough to expiry to be renewed, while the 10 minutes of the first folder are
  // not.
  f.Put("s3://b/e/", kCompleteDir, 10000);
  f.Put("s3://b/e/f", kSpCloudStat, 10 * kMinute);
  const uint64_t soon = f.Read("s3://b/e/")->Expiry();
  // This lookup has to come first: it lets the map see a folder far from expiry before the second
  // folder is asked about.
  EXPECT_EQ(f.map.LookupRecord("s3://b/d/f", false, 1, false).extended, 0);
  EXPECT_EQ(f.map.LookupRecord("s3://b/e/f", false, 1, false).extended, 2);
  EXPECT_GT(f.Read("s3://b/e/")->Expiry(), soon);
}

TEST(MetadataMapLookup, RenewalsAreLogged) {
  MapFixture f;
  f.Put("s3://b/d/", kCompleteDir, 10000);
  f.Put("s3://b/d/f", kSpCloudStat, -10 * kMinute);
  tavo::test::LogCapture log;
  MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/f", false, 1, false);
  // Both are due here, the record 10 minutes past its expiry and the parent 10 seconds before its
  // own, so one lookup renews the two and logs a line for each.
  EXPECT_EQ(h.extended, 2);
  EXPECT_TRUE(log.Contains("Record expired but parent is still good s3://b/d/f")) << log.Text();
  EXPECT_TRUE(log.Contains("Extended the expiry of s3://b/d/ parent")) << log.Text();
}

// A renewal used to be written into the mapped page under the lookup's
// read session; another process committing a copy of that leaf page threw
// it away, while the lookup had reported it done. Renewals now go through a
// write session: while another process writes, none is made or reported.
TEST(MetadataMapLookup, RenewalRacingAnotherCommitIsNotReportedDone) {
  MapFixture f;
  // The parent is far from expiry, so only the record's own renewal is at stake, and the later
  // lookup without a rival writer reports 1 rather than 2.
  f.Put("s3://b/d/", kCompleteDir, 10 * kMinute, {"s3://b/d/f"});
  f.Put("s3://b/d/f", kSpCloudStat, -10 * kMinute);
  Signal holding, release;
  // The store's fork handlers are called by hand around the fork: prepare before it, then one
  // handler in each process before that process touches the store again.
  SharePersist::pthread_atfork_prepare(f.Store());
  pid_t pid = fork();
  if (pid == 0) {
    SharePersist::pthread_atfork_child(f.Store());
    {
      // A sibling in the same folder: its key shares the leaf page.
      WriteSession w = f.Store()->BeginWriteSession(50, "sibling writer");
      SpDirRecordPtr sib(SpDirRecord::Allocate(50, "s3://b/d/g", "", 0, 0));
      if (!w.Put(SpKey128Hash(kSpDirRecordClass, "s3://b/d/g"), sib.get())) _exit(1);
      // Sent while the write session is still open, so the parent's lookup meets a store that is
      // being written.
      holding.Send();
      release.Wait();
    }
    // _exit runs no destructors. The session has to end at the closing brace above, or the sibling
    // record would not be committed.
    _exit(0);
  }
  SharePersist::pthread_atfork_parent(f.Store());
  ASSERT_TRUE(holding.Wait());
  {
    MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/f", false, 1, false);
    EXPECT_NE(h.record, nullptr);  // the answer does not depend on the renewal
    // The same offsets give 1 in the table of cases; the only difference here is the other
    // process's open write session.
    EXPECT_EQ(h.extended, 0);
  }
  release.Send();
  int st = 0;
  waitpid(pid, &st, 0);
  // An exit code of 1 would mean the child could not store its sibling record, and the race would
  // not have taken place.
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  // The stored expiry has to agree with the reported 0.
  EXPECT_TRUE(f.Read("s3://b/d/f")->IsExpired());
  EXPECT_NE(f.Read("s3://b/d/g"), nullptr);
  {
    MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/f", false, 1, false);
    EXPECT_NE(h.record, nullptr);
    // With the other writer gone, the same lookup makes the renewal it had to leave out before.
    EXPECT_EQ(h.extended, 1);
  }
  EXPECT_FALSE(f.Read("s3://b/d/f")->IsExpired());
}

TEST(MetadataMapLookup, PlaceholderVanishesWithItsProcess) {
  MapFixture f;
  // The listing is left incomplete, so once the placeholder is gone the answer must be empty and
  // not known absent.
  f.Put("s3://b/d/", kSpDirlist | kSpCloudStat, 10 * kMinute);
  Signal made, never;
  SharePersist::pthread_atfork_prepare(f.Store());
  pid_t pid = fork();
  if (pid == 0) {
    SharePersist::pthread_atfork_child(f.Store());
    // Called in the child, so the child is the process the placeholder depends on. A failure shows
    // in the parent as a missing record.
    bool ok = f.map.AddFilePlaceHolderEntry(f.map.NextCacheTransId(), "s3://b/d/new", true, kOriginLocal);
    made.Send();
    // This signal is not sent by anyone, so the child stays alive until it is killed.
    never.Wait();
    _exit(ok ? 0 : 1);
  }
  SharePersist::pthread_atfork_parent(f.Store());
  ASSERT_TRUE(made.Wait());
  {
    MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/new", false, 1, false);
    ASSERT_NE(h.record, nullptr);
    EXPECT_EQ(h.record->stat.size, 0u);
    EXPECT_TRUE(h.record->Flags() & kSpInjected);
    EXPECT_TRUE(f.map.IsCreateRequestedByLiveProcess("s3://b/d/new"));
  }
  kill(pid, SIGKILL);
  // Waiting reaps the child. Until then a killed process still exists as a zombie, and its pid
  // could still be found.
  waitpid(pid, nullptr, 0);
  MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/new", false, 1, false);
  EXPECT_EQ(h.record, nullptr);
  EXPECT_FALSE(h.knownAbsent);
}

// A dead child's request flags and writer lock are cleared by the next
// query, in a write session opened after the query's read session ended.
TEST(MetadataMapLookup, DeadOwnersFlagsAndLockAreCleared) {
  // Both ends are tried: a process that leaves by itself and one that is killed. Neither runs
  // destructors, so the flags and the lock stay behind in the store.
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "exited");
    MapFixture f;
    f.Put("s3://b/d/", kSpDirlist | kSpCloudStat, 10 * kMinute);
    // One file for each kind of leftover, so that clearing one cannot hide that another was kept.
    for (const char* p : {"s3://b/d/c", "s3://b/d/x", "s3://b/d/w"}) f.Put(p, kSpCloudStat, 10 * kMinute);
    Signal set, never;
    SharePersist::pthread_atfork_prepare(f.Store());
    pid_t pid = fork();
    if (pid == 0) {
      SharePersist::pthread_atfork_child(f.Store());
      CommonCacheMetadataMap& m = f.map;
      // The calls are joined by &&, so the first failure skips the rest and becomes exit code 1,
      // which the parent can check only in the round without a kill.
      bool ok = m.SetNeedsCreateSynchronization("s3://b/d/c", m.NextCacheTransId(), true) &&
                m.SetNeedsDeleteSynchronization("s3://b/d/x", m.NextCacheTransId(), true, false) &&
                m.UpdateFileEntryAdaptor(m.NextCacheTransId(), SpKey128Hash(kSpDirRecordClass, "s3://b/d/w"), 100,
                                         0, 0, 0, -1, -1, -1, kSpCloudStat, kUpdateTakeLock, kOriginLocal);
      set.Send();
      if (killed) never.Wait();
      _exit(ok ? 0 : 1);
    }
    SharePersist::pthread_atfork_parent(f.Store());
    ASSERT_TRUE(set.Wait());
    if (killed) kill(pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!killed) {
      ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    // The order of these three lines matters: the flag is still stored after the owner's death,
    // the query answers false, and only then is the flag gone. That shows the query did the
    // clearing.
    EXPECT_TRUE(f.Read("s3://b/d/c")->Flags() & kSpCreateRequested);
    EXPECT_FALSE(f.map.IsCreateRequestedByLiveProcess("s3://b/d/c"));
    EXPECT_FALSE(f.Read("s3://b/d/c")->Flags() & kSpCreateRequested);

    EXPECT_FALSE(f.map.IsDeleteRequestedByLiveProcess("s3://b/d/x"));
    EXPECT_FALSE(f.Read("s3://b/d/x")->Flags() & kSpDeleteRequested);

    // The low bit of writerLock tells whether the lock is held: 1 after the child took it, 0 once
    // the query has released it.
    EXPECT_EQ(f.Read("s3://b/d/w")->writerLock & 1, 1);
    EXPECT_FALSE(f.map.IsWriterLockedByLiveProcess("s3://b/d/w"));
    auto w = f.Read("s3://b/d/w");
    EXPECT_EQ(w->writerLock & 1, 0);
    EXPECT_EQ(w->stat.size, 100u);  // the release leaves the size
  }
}

TEST(MetadataMapLookup, LiveOwnersFlagsHold) {
  MapFixture f;
  f.Put("s3://b/d/c", kSpCloudStat, 10 * kMinute);
  auto& m = f.map;
  // The owner is the test process itself, which is alive, so the queries must answer true and
  // leave the flags in place.
  ASSERT_TRUE(m.SetNeedsCreateSynchronization("s3://b/d/c", m.NextCacheTransId(), true));
  EXPECT_TRUE(m.IsCreateRequestedByLiveProcess("s3://b/d/c"));
  ASSERT_TRUE(m.SetNeedsDeleteSynchronization("s3://b/d/c", m.NextCacheTransId(), true, true));
  EXPECT_TRUE(m.IsDeleteRequestedByLiveProcess("s3://b/d/c"));
  EXPECT_EQ(f.Read("s3://b/d/c")->Flags() & kSpDeletionMask, kDeletedByAction);
  // A request needs a record to carry it; for a path without one the call answers false.
  EXPECT_FALSE(m.SetNeedsCreateSynchronization("s3://b/d/none", m.NextCacheTransId(), true));
}

TEST(MetadataMapLookup, CreateRequestsClearedUpTheTree) {
  MapFixture f;
  maptest::EventRecorder rec;
  for (const char* p : {"s3://b/", "s3://b/a/", "s3://b/a/b/", "s3://b/a/b/c/"}) f.Put(p, kSpDirlist, 10 * kMinute);
  auto& m = f.map;
  for (const char* p : {"s3://b/", "s3://b/a/b/c/", "s3://b/a/"})
    ASSERT_TRUE(m.SetNeedsCreateSynchronization(p, m.NextCacheTransId(), true));
  // Drops what the set-up published, so that the counts and positions below belong to the clearing
  // alone.
  rec.events.clear();
  // An ancestor without the flag (s3://b/a/b/) does not end the walk; the
  // scheme's "//" does.
  ASSERT_TRUE(m.RecursiveClearCreateRequestedFlag(m.NextCacheTransId(), "s3://b/a/b/c/x"));
  for (const char* p : {"s3://b/", "s3://b/a/", "s3://b/a/b/c/"}) {
    SCOPED_TRACE(p);
    auto r = f.Read(p);
    EXPECT_FALSE(r->Flags() & kSpCreateRequested);
    EXPECT_EQ(r->ownerPid, 0);
  }
  ASSERT_EQ(rec.events.size(), 3u);
  // The walk goes from the deepest folder upwards, so c comes first and the bucket last. The
  // published paths carry no trailing slash.
  EXPECT_EQ(rec.events[0].uri, "s3://b/a/b/c");
  EXPECT_EQ(rec.events[0].event.event_, 0xC2);
  EXPECT_EQ(rec.events[0].event.arg1_, "c");
  EXPECT_EQ(rec.events[2].uri, "s3://b");
}

TEST(MetadataMapLookup, DirectoryRecordsListTheirFreshChildren) {
  MapFixture f;
  // Four listed children with four fates: "a" is fresh and listed as a file, "gone" is a marker
  // and left out, "sub/" is listed as a directory without its slash, and "none" has no record and
  // is left out.
  f.Put("s3://b/d/", kCompleteDir, 10 * kMinute, {"s3://b/d/a", "s3://b/d/gone", "s3://b/d/sub/", "s3://b/d/none"});
  f.Put("s3://b/d/a", kSpCloudStat, 10 * kMinute);
  f.Put("s3://b/d/gone", kDeletedByAction, 10 * kMinute);
  f.Put("s3://b/d/sub/", kSpDirlist | kSpCloudStat, 10 * kMinute);
  {
    MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/", false, 1, false);
    bool valid = false;
    auto list = CommonCacheMetadataMap::ListDirectoryRecords(h, &valid);
    // Neither the marker nor the child without a record makes the listing invalid; a stale child
    // does, as the second half shows.
    EXPECT_TRUE(valid);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]->name, "a");
    EXPECT_EQ(list[0]->kind, 'F');
    EXPECT_EQ(list[1]->name, "sub");
    EXPECT_EQ(list[1]->kind, 'D');
  }
  // One stale child: the listing must be fetched again.
  f.Put("s3://b/d/a", kSpCloudStat, -kMinute);
  MetadataRecordHandle h = f.map.LookupRecord("s3://b/d/", false, 1, false);
  // Starts as true, so the false below must have been written by the call.
  bool valid = true;
  // One stale child empties the whole list, although "sub/" is still fresh.
  EXPECT_TRUE(CommonCacheMetadataMap::ListDirectoryRecords(h, &valid).empty());
  EXPECT_FALSE(valid);
}

}  // namespace
