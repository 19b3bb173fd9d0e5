// Directory and object record layout, sizing, flag names, merges, link
// data, the layout check and the path diagnostics.
#include "common/SharePersist/SpDirRecord.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/SharePersist/SpObjectRecord.h"
#include "common/SharePersist/SpRecordTracking.h"

namespace {

// Builds records in memory, with no store behind them, and compares their bytes, flag words and
// printed messages with worked values. A directory record is laid out as 136 fixed bytes, 16-byte
// blocks for the path and target texts, 16-byte entries, and a 16-byte trailer with a marker and
// the record's size. Allocate makes a fresh record, while New and CopyWithRoom derive one from a
// source. The layout check reports on standard error, so several tests capture that stream and
// take silence as success.
constexpr uint64_t k60 = uint64_t{1} << 60, k61 = uint64_t{1} << 61, k62 = uint64_t{1} << 62;

TEST(SpDirRecord, SizeAndCapacityFormulas) {
  SpDirRecordPtr r(SpDirRecord::Allocate(7, "s3://b/abc", "", 0, 0));  // 10 bytes
  ASSERT_TRUE(r);
  // The ten path bytes and two NULs need 12 bytes, so one name block is enough: 136 + 16 + 16 for
  // the trailer is 168. With no entries the trailer follows the name block directly, at offset
  // 152.
  EXPECT_EQ(r->maxRecordSize, 168u);
  EXPECT_EQ(r->nameBlocks, 1);
  EXPECT_EQ(r->EntryCapacity(), 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(r.get());
  uint64_t marker[2];
  std::memcpy(marker, bytes + 152, 16);
  EXPECT_EQ(marker[0], 0xbaadf00du);
  EXPECT_EQ(marker[1], 168u);
  EXPECT_EQ(r->objectClass, 0x100103u);
  EXPECT_EQ(r->preparePgTransID, 7u);
  EXPECT_EQ(r->stat.mode, static_cast<uint32_t>(S_IFREG));
  EXPECT_STREQ(r->Path(), "s3://b/abc");

  struct Case {
    size_t n, t;
    uint64_t e;
  } cases[] = {{10, 0, 3}, {15, 0, 0}, {16, 5, 2}, {100, 20, 40}, {0, 0, 1}};
  for (const auto& c : cases) {
    uint32_t size = SpDirRecord::RecordSize(c.n, c.t, c.e);
    uint32_t blocks = SpDirRecord::NameBlocks(c.n, c.t);
    // Working back from the size must give the requested entry count. Texts of 16 and 5 bytes need
    // 23 with their NULs; with two blocks and two entries the size is 152 + 32 + 32 = 216, and
    // (216 - 32 - 152) / 16 is 2 again.
    EXPECT_EQ((size - 16 * blocks - 152) / 16, c.e) << c.n << " " << c.t << " " << c.e;
    EXPECT_GE(16 * blocks, c.n + c.t + 2);  // both texts and their NULs fit
  }
  SpDirRecordPtr dir(SpDirRecord::Allocate(1, "s3://b/dir/", "etag", 4, 0));
  EXPECT_EQ(dir->EntryCapacity(), 4u);
  EXPECT_EQ(dir->stat.mode, static_cast<uint32_t>(S_IFDIR));
  EXPECT_STREQ(dir->Target(), "etag");
}

// The top bits of a hint choose how the rest is read. Bit 60 makes it the total wanted, bit 61 an
// amount to add to the count, and bit 62 an amount to take away, stopping at 0 (60 less 100 gives
// 0, not a wrapped number). A plain hint asks for growth, but not always by its full amount: 60
// entries with hint 10 get 66, a tenth more, while 49 with hint 10 get 59.
TEST(SpDirRecord, GrowthHints) {
  struct Case {
    uint64_t count, hint, want;
  } cases[] = {
      {10, 5, 11},  {10, 30, 40}, {60, 10, 66},  {10, 0, 10},       {0, 5, 0},
      {49, 10, 59}, {0, k60 + 7, 7}, {3, k61 + 4, 7}, {60, k62 + 100, 0}, {60, k62 + 10, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(SpDirRecord::WantedEntries(c.count, c.hint), c.want) << c.count << " " << c.hint;
}

// Bit 30 separates a complete listing from a partial one, so 0x60000000 prints as dirlist and
// 0x20000000 as asIncompleteDir. Fields can overlap: 0x1000 appears both as spare=1 and as
// wroteFile.
TEST(SpDirRecord, FlagNames) {
  struct Case {
    uint32_t word;
    const char* text;
  } cases[] = {
      {0x20040081, "0x20040081=I:deletedByUpdate/F:deleteRequested/L:dirent/D:asIncompleteDir"},
      {0, "0x0=<EMPTY-newRecord?>"},
      {0x3, "0x3=I:<deleted-too-high=3>"},
      {0x60000000, "0x60000000=D:dirlist"},
      {0x50000000, "0x50000000=D:minidir"},
      {0x10000000, "0x10000000=D:asIncompleteMiniDir"},
      {0x2240, "0x2240=F:createRequested/F:posixMode1F:spare=2"},
      {0x1000, "0x1000=F:spare=1/S:wroteFile>"},
      {0x1210000, "0x1210000=L:injected/S:symlink/S:stat"},
  };
  for (const auto& c : cases) EXPECT_EQ(RecordFlagNames(c.word), c.text) << std::hex << c.word;
}

TEST(SpDirRecord, FlagMerges) {
  // With an empty new word, only 0x130 of the old 0xff0 survives. The 0xec0 bits are taken from
  // the new word, so an old one that the new word lacks is dropped.
  EXPECT_EQ(MergeModeBits(0x00000ff0, 0x00000000), 0x00000130u | 0u);
  // Here the new word supplies 0xe40, while bits 29 and 0 of the old word stay.
  EXPECT_EQ(MergeModeBits(0x20000001, 0x00000e40), 0x20000e41u);
  struct Case {
    uint32_t o, n, want;
  } cases[] = {
      {0x100000, 0x100000, 0x100000},  // equal
      {0, 0x200000, 0x200000},         // old empty
      {0x300000, 0x85, 0x85},          // new is a marker
      {0x85, 0x300000, 0x85},          // old is a marker
      {0x60100000, 0x20100000, 0x20100000},  // new is old without the complete bit
      // merged: larger type bits, union of bit 30, detail from the richer side
      {0x40140000, 0x20280000, 0x60200000},
  };
  // In the last row the new side has the larger type bits (0x20000000), the old side adds bit 30,
  // and the detail becomes 0x200000: neither the old 0x140000 nor the new word's 0x80000 is
  // carried over.
  for (const auto& c : cases) EXPECT_EQ(MergeDetailLevel(c.o, c.n), c.want) << std::hex << c.o << " " << c.n;
}

TEST(SpDirRecord, NewAndCopyWithRoom) {
  SpDirRecordPtr src(SpDirRecord::Allocate(1, "s3://b/d/", "", 3, 0));
  src->dirEntriesCount = 3;
  for (int i = 0; i < 3; ++i) src->DirEnts()[i] = SpKey128{uint64_t(i + 1), uint64_t(i + 10)};
  src->detailLevel = kSpDirlist | kSpDirComplete | kSpCloudStat;
  src->stat.size = 99;
  src->ownerPid = 4242;

  testing::internal::CaptureStderr();
  SpDirRecordPtr moved(SpDirRecord::New(5, src.get(), "s3://b/e/", "", 0));
  SpDirRecordPtr grown(SpDirRecord::CopyWithRoom(6, src.get(), 30));
  SpDirRecordPtr shrunk(SpDirRecord::CopyWithRoom(6, src.get(), k60 + 1));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // every result passes the check

  EXPECT_STREQ(moved->Path(), "s3://b/e/");
  // New takes over the stat data and the owner but not the entries. An empty list can't count as
  // complete, so the complete bit has to go while the dirlist bit stays.
  EXPECT_EQ(moved->dirEntriesCount, 0u);
  EXPECT_EQ(moved->EntryCapacity(), 3u);  // the source's count, hint 0
  EXPECT_EQ(moved->stat.size, 99u);
  EXPECT_EQ(moved->ownerPid, 4242);
  EXPECT_EQ(moved->detailLevel, uint32_t{kSpDirlist | kSpCloudStat});  // no longer complete

  EXPECT_EQ(grown->dirEntriesCount, 3u);
  // A plain hint of 30 is added to the three entries in use, giving 33.
  EXPECT_EQ(grown->EntryCapacity(), 33u);
  EXPECT_EQ(grown->DirEnts()[2].second, 12u);
  EXPECT_EQ(grown->detailLevel, src->detailLevel);
  // A hint that leaves less room than the entries in use keeps what fits.
  EXPECT_EQ(shrunk->EntryCapacity(), 1u);
  EXPECT_EQ(shrunk->dirEntriesCount, 1u);
}

TEST(SpDirRecord, LinkDataAndLocks) {
  SpDirRecordPtr r(SpDirRecord::Allocate(1, "s3://b/orig", "", 6, 0));
  EXPECT_EQ(r->LinkTarget(), nullptr);
  // Link text is accepted only once the flags mark the record as a link; the same call succeeds
  // after kSpHardOriginal is set.
  EXPECT_FALSE(r->SetLinkTarget("x"));  // no link flags
  r->detailLevel = kSpHardOriginal;
  EXPECT_TRUE(r->SetLinkTarget("s3://b/target"));
  EXPECT_STREQ(r->LinkTarget(), "s3://b/target");
  EXPECT_TRUE(r->SetBackLinks({"s3://b/l1", "s3://b/l2"}));
  EXPECT_EQ(r->BackLinks(), (std::vector<std::string>{"s3://b/l1", "s3://b/l2"}));
  EXPECT_TRUE(r->SetLinkTarget("s3://b/t2"));  // back links move behind the new target
  EXPECT_STREQ(r->LinkTarget(), "s3://b/t2");
  EXPECT_EQ(r->BackLinks(), (std::vector<std::string>{"s3://b/l1", "s3://b/l2"}));
  std::vector<std::string> tooMany(10, std::string(20, 'x'));
  // Ten names of 20 bytes need at least 200 bytes, but the six entries this record was sized for
  // take only 96. The refusal must come before anything is overwritten, since the two earlier
  // links are still expected.
  EXPECT_FALSE(r->SetBackLinks(tooMany));
  EXPECT_EQ(r->BackLinks().size(), 2u);  // unchanged

  SpDirRecordPtr sym(SpDirRecord::Allocate(1, "s3://b/sym", "", 2, 0));
  sym->detailLevel = kSpSymlink;
  sym->stat.mode = S_IFLNK | 0777;
  EXPECT_TRUE(sym->SetLinkTarget("dest"));
  EXPECT_STREQ(sym->LinkTarget(), "dest");
  SpDirRecordPtr copy(SpDirRecord::CopyWithRoom(2, sym.get(), 0));
  EXPECT_STREQ(copy->LinkTarget(), "dest");
  // An empty target removes the link, and the symlink flag goes with it.
  EXPECT_TRUE(sym->SetLinkTarget(""));
  EXPECT_EQ(sym->detailLevel & kSpSymlink, 0u);

  r->detailLevel |= kSpInjected;
  r->ownerPid = getpid();
  EXPECT_EQ(r->ClearStaleLock(), 0);
  // Linux process ids stay far below this number, so the owner counts as dead and both the owner
  // and the writer lock are cleared. With the live owner above, the call returns 0.
  r->ownerPid = 0x7ffffff0;  // no such process
  r->writerLock = 1;
  EXPECT_EQ(r->ClearStaleLock(), 1);
  EXPECT_EQ(r->ownerPid, 0);
  EXPECT_EQ(r->writerLock, 0);
  EXPECT_EQ(r->LockOwnerState(), -1);
}

// Each case damages its own copy, so one fault can't hide another. The record has two entries and
// is 200 bytes long, with entries starting at 152; a third would end at 200, on top of the
// trailer. Zeroing the marker's low byte turns baadf00d into baadf000, as the message shows.
// Filling the 16-byte name block with letters removes its NULs, so the name runs into the entries.
TEST(SpDirRecord, VerifyMessages) {
  SpDirRecordPtr r(SpDirRecord::Allocate(1, "s3://b/d/", "", 2, 0));
  struct Case {
    std::function<void(SpDirRecord*)> damage;
    const char* message;
  } cases[] = {
      {[](SpDirRecord* x) { x->dirEntriesCount = 5; }, "SpDirRecord::verify(t) dirEntriesCount() 5 overflowed dirEntriesCapacity() 2"},
      {[](SpDirRecord* x) { x->dirEntriesCount = 3; }, "SpDirRecord::verify(t) Unexpected the address of the last dir entry is too high."},
      {[](SpDirRecord* x) { reinterpret_cast<uint8_t*>(x)[x->maxRecordSize - 16] = 0; }, "SpDirRecord::verify(t) BAADFOOD marker stomped? baadf000"},
      {[](SpDirRecord* x) { std::memset(reinterpret_cast<char*>(x) + 136, 'a', 16); }, "endName > (const char*)dirEnts - dirEnts start = 1 * 16 = 16"},
  };
  for (const auto& c : cases) {
    std::vector<uint64_t> buf(r->maxRecordSize / 8);
    std::memcpy(buf.data(), r.get(), r->maxRecordSize);
    auto* copy = reinterpret_cast<SpDirRecord*>(buf.data());
    c.damage(copy);
    testing::internal::CaptureStderr();
    copy->verify("t", {});
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << c.message << "\n" << err;
  }
  testing::internal::CaptureStderr();
  r->verify("t", SpKey128{1, 2});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RecordDiagnostics, PrintablePathsAndPathCheck) {
  // The four-byte sequence becomes a single <U>, while the two bytes of the last character each
  // become an exclamation mark.
  EXPECT_EQ(MakePrintablePath("s3://b/.\xF3\xBB\xBE\x80/x\xC3\xA9"), "s3://b/.<U>/x!!");
  struct Case {
    const char* path;
    const char* message;  // "" = no message
  } cases[] = {
      {"s3://bucket/key", ""},
      {"s3://", ""},  // the scheme's root: listing s3:// printed this with a backtrace
      {"/local/path", ""},
      {"/local/path//", "Failed for path: '/local/path//'\n"},
      {"s3:///bucket", "Failed for path: 's3:///bucket' caller here\n"},
      {"bucket/key", "Failed for path: 'bucket/key' caller here\n"},
      {"gs://b/d//", "Failed for path: 'gs://b/d//' caller here\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    CheckRecordPath(c.path, "here");
    std::string err = testing::internal::GetCapturedStderr();
    if (*c.message) {
      // The message alone: a backtrace belongs in a debug log, never on
      // the program's standard error.
      EXPECT_EQ(err, c.message) << c.path;
    } else {
      EXPECT_EQ(err, "") << c.path;
    }
  }
  // A leading star matches by ending, a trailing star by beginning, and a pattern without one must
  // match the whole path.
  SetTrackedPathPatterns({"*.log", "s3://b/t*", "exact"});
  EXPECT_TRUE(IsTrackedPath("s3://x/a.log"));
  EXPECT_TRUE(IsTrackedPath("s3://b/tmp"));
  EXPECT_TRUE(IsTrackedPath("exact"));
  EXPECT_FALSE(IsTrackedPath("exactly"));
  // A null path counts as tracked while patterns are set, and no longer does once the list is
  // empty. The patterns outlive the call, so clearing them also keeps them out of later tests.
  EXPECT_TRUE(IsTrackedPath(nullptr));
  SetTrackedPathPatterns({});
  EXPECT_FALSE(IsTrackedPath(nullptr));
}

TEST(ObjectRecord, SizeLayoutAndRoundTrip) {
  // The value with NULs at both ends must come back whole, which a reader stopping at the first
  // NUL would fail.
  std::vector<SpNamedValue> values = {{"tavo-owner", "1000"}, {"ab", std::string("\0x\0", 3)}, {"odd", ""}};
  // entry: ((value + name rounded down to even + 3) rounded down to even) + 12
  EXPECT_EQ(ObjectRecordSize(values), 32u + 28 + 20 + 16);
  SpRecordBase* r = BuildObjectRecord(9, values);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->objectClass, 0x100201u);
  EXPECT_EQ(r->maxRecordSize, ObjectRecordSize(values));
  EXPECT_EQ(r->preparePgTransID, 9u);
  EXPECT_FALSE(r->IsExpired());
  EXPECT_EQ(ObjectRecordEntries(r), values);
  SpRecordBase* copy = CopyObjectRecord(10, r);
  EXPECT_EQ(ObjectRecordEntries(copy), values);
  EXPECT_EQ(copy->preparePgTransID, 10u);
  // A count that claims more entries than the record holds stops at its end.
  reinterpret_cast<uint32_t*>(r)[6] = 1000;
  EXPECT_EQ(ObjectRecordEntries(r).size(), 3u);
  // Both records are raw pointers owned by the test, so each is released by hand.
  FreeRecordBuffer()(r);
  FreeRecordBuffer()(copy);
}

TEST(StatEntry, ComparisonsAndPrint) {
  StatEntry a = StatEntry::Init(false, 10, 100, 5);
  StatEntry b = a;
  EXPECT_TRUE(a.SameAs(b));
  EXPECT_TRUE(a.SameContent(b));
  // Permission bits count for SameAs but not for SameContent, whereas a changed linkKey makes the
  // content differ too.
  b.mode |= 0644;
  EXPECT_FALSE(a.SameAs(b));
  EXPECT_TRUE(a.SameContent(b));
  b.linkKey = 3;
  EXPECT_FALSE(a.SameContent(b));
  EXPECT_EQ(a.TypeLetter(), 'F');
  EXPECT_EQ(a.Print(), "{F-S10,M100}");
  EXPECT_EQ(StatEntry::Init(true, 0, 1, 0).Print(), "{D-S0,M1}");
}

}  // namespace
