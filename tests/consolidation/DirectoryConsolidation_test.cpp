// Directory consolidation on synthetic hidden-folder listings: what merges,
// what stays, what may be deleted, and that repeated passes keep every
// attribute a reader sees.
#include "consolidation/DirectoryConsolidation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/AttributeRecordParsing.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/ConsolidationTable.h"
#include "consolidation/DirectoryCleanup.h"
#include "consolidation/NewerConsolidation.h"
#include "tests/support/LogCapture.h"
#include "tests/support/UriKeyParser.h"

using namespace consolidation;

namespace {

const std::string kRoot = "s3://bucket/";
const std::string kDirectory = kRoot + "dir/";
const std::string kHidden = "dir/" + std::string(kHiddenMetadataFolder) + "/";
constexpr uint64_t kTableTime = 1699998900;  // the last pass's cut-off: hour - 300 s
constexpr uint64_t kCutOff = kTableTime + 3600;
constexpr int64_t kNs = 1000000000;

AttributeCacheEntry Mode(const std::string& name, int mode, uint64_t ctime) {
  AttributeCacheEntry e;
  e.uid = e.gid = -1;
  e.key = Hash128ToBytes(EntryPathHash("dir/" + name));
  e.mode = mode;
  e.ctimeSec = static_cast<int64_t>(ctime);
  e.presence = kAttrMode | kAttrCtime;
  e.changedNs = static_cast<int64_t>(ctime) * kNs;
  return e;
}

struct Folder {
  std::vector<std::string> entries = {"f1", "f2", "f3"};
  uint64_t entryMtime = kTableTime - 100;
  // key -> modification time in seconds
  std::vector<std::pair<std::string, uint64_t>> hidden;

  void Single(const AttributeCacheEntry& e, uint64_t date, int maxPathSize = 1024) {
    for (const auto& [folder, part] : EncodeSingleAttributeRecord(e, kHidden.size(), 20, maxPathSize, false))
      hidden.emplace_back(kHidden + folder + part, date);
  }
  void Partial(const std::vector<AttributeCacheEntry>& rows) {
    for (const auto& key : EncodePosixConsolidation(rows, kHidden, 20, 1024)) hidden.emplace_back(key, kTableTime);
  }
  void Merged(const std::vector<AttributeCacheEntry>& rows, uint64_t tableTime, uint64_t created) {
    TablePtr table = BuildConsolidatedAttributes(rows);
    std::vector<HashPrefix> full;
    for (const auto& h : table->hashes) full.push_back({h, 128});
    table->prefixes = ComputeHashPrefixes(full, 12);
    table->tableTime = tableTime;
    std::vector<std::string> names;
    ASSERT_TRUE(WriteConsolidation(kHidden + "M/", *table, names, 20, 1024));
    for (const auto& n : names) hidden.emplace_back(n, created);
  }
  [[nodiscard]] Listing HiddenListing() const {
    Listing out;
    for (const auto& [key, seconds] : hidden)
      out.push_back(CloudList::MakeTransportRecord('F', kRoot + key, "", "", 0, seconds * 1000));
    return out;
  }
  [[nodiscard]] Listing EntryListing() const {
    Listing out = {CloudList::MakeTransportRecord('D', kDirectory, ".", "", 0, 0)};
    for (const auto& name : entries)
      out.push_back(CloudList::MakeTransportRecord('F', kDirectory + name, name, "", 0, entryMtime * 1000));
    return out;
  }
  [[nodiscard]] bool Has(const std::string& fullName) const {
    return std::any_of(hidden.begin(), hidden.end(), [&](const auto& h) { return kRoot + h.first == fullName; });
  }
  std::map<std::string, AttributeCacheEntry> Parse() const {
    std::map<std::string, std::string> acls;
    RecordVector groups;
    tavo::test::UriKeyParser parser(kRoot);
    return ParseRecords(parser, HiddenListing(), EntryListing(), acls, groups, "dir", nullptr, nullptr);
  }
  int ModeOf(const std::string& name) const {
    const auto parsed = Parse();
    const auto found = parsed.find(Hash128ToBytes(EntryPathHash("dir/" + name)));
    return found == parsed.end() ? -2 : found->second.mode;
  }
};

struct Pass {
  uint64_t result = 0;
  std::set<std::string> deleteAlways, deleteAfter;
  std::vector<std::string> created;
  std::string body;
  std::vector<Hash128> fullHashes;  // what FetchFullHashes answers
  bool fetched = false;

  Pass& Run(const Folder& folder, uint64_t cutOff, uint64_t now) {
    tavo::test::UriKeyParser parser(kRoot);
    FixedConsolidationClock clock(now);
    const FetchFullHashesFn fetch = [this](const std::string&, size_t) {
      fetched = true;
      return fullHashes;
    };
    result = ConsolidateDirectoryRecords(kDirectory, 3600, 300, parser, folder.EntryListing(), folder.HiddenListing(),
                                         deleteAlways, deleteAfter, created, fetch, body, cutOff, 20, 1024, clock);
    return *this;
  }
  // What the caller does with the result: create, then delete.
  void Apply(Folder& folder, uint64_t createdAt) const {
    std::set<std::string> gone = deleteAlways;
    if (result) {
      for (const auto& n : created) folder.hidden.emplace_back(n.substr(kRoot.size()), createdAt);
      gone.insert(deleteAfter.begin(), deleteAfter.end());
    }
    std::erase_if(folder.hidden, [&](const auto& h) { return gone.count(kRoot + h.first) > 0; });
  }
  [[nodiscard]] bool Deletes(const std::string& name) const {
    return deleteAlways.count(name) || (result && deleteAfter.count(name));
  }
};

}  // namespace

TEST(ConsolidateDirectoryRecords, OneRecordWritesNothingTwoWriteATable) {
  Folder folder;
  folder.Single(Mode("f1", 0640, kTableTime), kTableTime);
  Pass one;
  EXPECT_EQ(one.Run(folder, kCutOff, kCutOff + 600).result, 0u);
  EXPECT_TRUE(one.created.empty());

  folder.Single(Mode("f2", 0600, kTableTime + 1), kTableTime);
  Pass two;
  ASSERT_EQ(two.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  ASSERT_FALSE(two.created.empty());
  EXPECT_EQ(two.body.size(), 32u);  // two rows' full hashes
  EXPECT_EQ(two.deleteAfter.size(), 2u);  // each single's first object
  const auto before = folder.Parse();
  two.Apply(folder, kCutOff + 600);
  EXPECT_EQ(folder.ModeOf("f1"), 0640);
  EXPECT_EQ(folder.ModeOf("f2"), 0600);
  EXPECT_EQ(folder.Parse().size(), before.size());
  std::string directory = "dir";
  EXPECT_TRUE(HasNewerConsolidation(folder.HiddenListing(), directory, kCutOff));
  EXPECT_FALSE(HasNewerConsolidation(folder.HiddenListing(), directory, kCutOff + 1));
}

TEST(ConsolidateDirectoryRecords, RecordsAtTheCutOffWait) {
  Folder folder;
  folder.Single(Mode("f1", 0640, kCutOff), kTableTime);  // exactly the cut-off: not chosen
  folder.Single(Mode("f2", 0600, kCutOff - 1), kTableTime);
  folder.Single(Mode("f3", 0644, kCutOff - 2), kTableTime);
  Pass pass;
  ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  size_t merged = 0;
  for (const auto& [key, t] : folder.hidden)
    if (pass.deleteAfter.count(kRoot + key)) ++merged;
  EXPECT_EQ(merged, 2u);  // f2's and f3's singles
  pass.Apply(folder, kCutOff + 600);
  EXPECT_EQ(folder.ModeOf("f1"), 0640);  // still its single
}

TEST(ConsolidateDirectoryRecords, PartialsMergeWholeOnlyBelowTheCutOff) {
  struct Case {
    uint64_t newestRow;
    bool mergedWhole;
  } cases[] = {{kCutOff, false}, {kCutOff - 1, true}};
  for (const Case& c : cases) {
    Folder folder;
    AttributeCacheEntry older = Mode("f1", 0640, 0), newer = Mode("f2", 0600, 0);
    older.presence = newer.presence = kAttrMode;  // no ctime: ordered by row time
    older.changedNs = static_cast<int64_t>(kCutOff - 50) * kNs;
    newer.changedNs = static_cast<int64_t>(c.newestRow) * kNs;
    folder.Partial({older, newer});
    folder.Single(Mode("f3", 0644, kTableTime), kTableTime);
    Pass pass;
    ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff) << c.newestRow;
    pass.Apply(folder, kCutOff + 600);
    const bool partialGone = std::none_of(folder.hidden.begin(), folder.hidden.end(),
                                          [](const auto& h) { return h.first.find("/P/") != std::string::npos; });
    EXPECT_EQ(partialGone, c.mergedWhole) << c.newestRow;
    // Either way every row's attribute is still read.
    EXPECT_EQ(folder.ModeOf("f1"), 0640) << c.newestRow;
    EXPECT_EQ(folder.ModeOf("f2"), 0600) << c.newestRow;
    EXPECT_EQ(folder.ModeOf("f3"), 0644) << c.newestRow;
  }
}

// A partial written across the last cut-off used to be dated by its oldest
// row: its newer row for an entry already in the table was skipped as
// older than the table, then the partial was deleted and the chmod lost.
TEST(ConsolidateDirectoryRecords, PartialStraddlingTheLastCutOffKeepsItsNewerRow) {
  Folder folder;
  // The last pass merged the row below its cut-off (f1) and kept the partial.
  folder.Merged({Mode("f1", 0640, kTableTime - 500), Mode("f2", 0600, kTableTime - 500)}, kTableTime, kTableTime);
  AttributeCacheEntry f1 = Mode("f1", 0640, 0), f2 = Mode("f2", 0644, 0);
  f1.presence = f2.presence = kAttrMode;
  f1.changedNs = static_cast<int64_t>(kTableTime - 100) * kNs;
  f2.changedNs = static_cast<int64_t>(kTableTime + 100) * kNs;
  folder.Partial({f1, f2});
  ASSERT_EQ(folder.ModeOf("f2"), 0644);
  Pass pass;
  ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  pass.Apply(folder, kCutOff + 600);
  EXPECT_EQ(folder.ModeOf("f2"), 0644);
}

TEST(ConsolidateDirectoryRecords, SingleBeatsPartialRowOfEqualTime) {
  Folder folder;
  AttributeCacheEntry row = Mode("f1", 0600, kTableTime), other = Mode("f2", 0600, kTableTime);
  folder.Partial({row, other});
  folder.Single(Mode("f1", 0644, kTableTime), kTableTime);
  Pass pass;
  ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  pass.Apply(folder, kCutOff + 600);
  EXPECT_EQ(folder.ModeOf("f1"), 0644);
}

TEST(ConsolidateDirectoryRecords, SupersededSingleStaysForTenSeconds) {
  const uint64_t now = kCutOff + 600;
  struct Case {
    uint64_t olderTime;
    bool deleted;
  } cases[] = {{now - 10, false}, {now - 11, true}};
  for (const Case& c : cases) {
    Folder folder;
    folder.Single(Mode("f1", 0640, c.olderTime), kTableTime);
    folder.Single(Mode("f1", 0600, now - 5), kTableTime);
    const Folder before = folder;
    Pass pass;
    (void)pass.Run(folder, kCutOff, now);
    pass.Apply(folder, now);
    EXPECT_EQ(folder.hidden.size() < before.hidden.size(), c.deleted) << c.olderTime;
    EXPECT_EQ(folder.ModeOf("f1"), 0600);
  }
}

TEST(ConsolidateDirectoryRecords, VanishedEntriesLeaveOnlyTheOldTableToDelete) {
  Folder folder;
  folder.Merged({Mode("f1", 0600, kTableTime - 500), Mode("f2", 0600, kTableTime - 500)}, kTableTime, kTableTime);
  folder.entries = {"other"};
  Pass pass;
  ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  EXPECT_TRUE(pass.created.empty());
  EXPECT_TRUE(pass.body.empty());
  EXPECT_EQ(pass.deleteAfter.size(), folder.hidden.size());
  for (const auto& [key, t] : folder.hidden) EXPECT_TRUE(pass.deleteAfter.count(kRoot + key)) << key;
}

// A single record beside a table whose rows all vanished was named for
// deletion although it was not merged: its attributes were lost.
TEST(ConsolidateDirectoryRecords, UnmergedRecordIsNotDeletedWithAnEmptiedTable) {
  Folder folder;
  folder.Merged({Mode("gone", 0600, kTableTime - 500)}, kTableTime, kTableTime);
  folder.Single(Mode("f1", 0640, kTableTime), kTableTime);
  Pass pass;
  ASSERT_EQ(pass.Run(folder, kCutOff, kCutOff + 600).result, kCutOff);
  pass.Apply(folder, kCutOff + 600);
  EXPECT_EQ(folder.ModeOf("f1"), 0640);
}

// After a bucket copy every object is newer than the copied table; pruning
// by time dropped every row and deleted the only copy of the attributes.
TEST(ConsolidateDirectoryRecords, CopiedTableIsReplacedOnlyPastEveryListedChange) {
  const uint64_t copiedAt = kTableTime + 86400;
  Folder folder;
  const std::vector<AttributeCacheEntry> rows = {Mode("f1", 0640, kTableTime - 500), Mode("f2", 0600, kTableTime - 500)};
  folder.Merged(rows, kTableTime, copiedAt);
  folder.entryMtime = copiedAt;
  folder.Single(Mode("gone", 0600, kTableTime), kTableTime);  // would be deleted outright
  TablePtr table = BuildConsolidatedAttributes(rows);

  Pass early;
  early.fullHashes = table->hashes;
  EXPECT_EQ(early.Run(folder, copiedAt - 1, copiedAt + 600).result, 0u);
  EXPECT_TRUE(early.deleteAlways.empty());
  EXPECT_TRUE(early.deleteAfter.empty());

  Pass unreadable;  // the full hashes cannot be read
  EXPECT_EQ(unreadable.Run(folder, copiedAt + 3600, copiedAt + 4000).result, 0u);
  EXPECT_TRUE(unreadable.deleteAfter.empty());

  Pass late;
  late.fullHashes = table->hashes;
  ASSERT_EQ(late.Run(folder, copiedAt + 3600, copiedAt + 4000).result, copiedAt + 3600);
  EXPECT_TRUE(late.fetched);
  late.Apply(folder, copiedAt + 4000);
  EXPECT_EQ(folder.ModeOf("f1"), 0640);
  EXPECT_EQ(folder.ModeOf("f2"), 0600);
}

// An object that does not decode may belong to a newer format: it stays.
TEST(ConsolidateDirectoryRecords, UnreadablePartialIsNeverDeleted) {
  Folder folder;
  bool failed = false;
  for (const auto& key : SplitIntoConsolidationParts("not a table", kHidden + "P/", 0, 1024, 20, failed))
    folder.hidden.emplace_back(key, kTableTime);
  ASSERT_FALSE(failed);
  const Folder before = folder;
  Pass pass;
  (void)pass.Run(folder, kCutOff, kCutOff + 600);
  for (const auto& [key, t] : before.hidden) EXPECT_FALSE(pass.Deletes(kRoot + key)) << key;
}

TEST(ConsolidateDirectoryRecords, SingleWithUndecodableFolderIsKept) {
  Folder folder;
  folder.Single(Mode("f1", 0640, kTableTime), kTableTime);
  // The same payload filed under a folder name that names no entry key.
  for (auto& [key, t] : folder.hidden) key = kHidden + "ab" + key.substr(key.find('/', kHidden.size()));
  const Folder before = folder;
  tavo::test::LogCapture log;
  Pass pass;
  (void)pass.Run(folder, kCutOff, kCutOff + 600);
  EXPECT_TRUE(log.Contains("Error reading hash of single attr in GetEntriesToDeleteOrMerge. First uri was : "));
  for (const auto& [key, t] : before.hidden) EXPECT_FALSE(pass.Deletes(kRoot + key)) << key;
}

TEST(ConsolidateDirectoryRecords, DeletionSetsHoldOnlyThisHiddenFolder) {
  Folder folder;
  folder.Single(Mode("f1", 0640, kTableTime), kTableTime);
  folder.Single(Mode("f2", 0640, kTableTime), kTableTime);
  // A stray object of another directory's hidden folder in the listing.
  AttributeCacheEntry stray = Mode("x", 0600, kTableTime);
  stray.key = Hash128ToBytes(EntryPathHash("other/x"));
  const std::string otherHidden = "other/" + std::string(kHiddenMetadataFolder) + "/";
  for (const auto& [f, part] : EncodeSingleAttributeRecord(stray, otherHidden.size(), 20, 1024, false))
    folder.hidden.emplace_back(otherHidden + f + part, kTableTime);
  Pass pass;
  (void)pass.Run(folder, kCutOff, kCutOff + 600);
  for (const auto& name : pass.deleteAlways) EXPECT_NE(name.find(kHidden), std::string::npos) << name;
  for (const auto& name : pass.deleteAfter) EXPECT_NE(name.find(kHidden), std::string::npos) << name;
}

// A merged payload stored in several objects used to lose only its first
// object: the others stayed in the hidden folder for ever, unreadable
// without it and so never deleted.
TEST(ConsolidateDirectoryRecords, MergedPayloadGoesWithAllItsObjects) {
  Folder folder;
  AttributeCacheEntry big = Mode("f1", 0640, kTableTime + 10);
  big.uid = 1234567;
  big.gid = 7654321;
  big.mtimeSec = 981173106;
  big.mtimeNsec = 123456789;
  big.presence |= kAttrUid | kAttrGid | kAttrMtime;
  // A bucket of short paths: the payload takes several objects.
  folder.Single(big, kTableTime + 10, static_cast<int>(kHidden.size()) + 48);
  ASSERT_GT(folder.hidden.size(), 1u);
  folder.Single(Mode("f2", 0600, kTableTime + 10), kTableTime + 10);
  Pass pass;
  pass.Run(folder, kCutOff, kCutOff + 100);
  ASSERT_NE(pass.result, 0u);
  for (const auto& [key, date] : folder.hidden) EXPECT_TRUE(pass.Deletes(kRoot + key)) << key;
  pass.Apply(folder, kCutOff + 1);
  EXPECT_EQ(folder.ModeOf("f1"), 0640);
  EXPECT_EQ(folder.Parse().at(big.key).uid, 1234567);
}

TEST(ConsolidateDirectoryRecords, RepeatedPassesConvergeAndKeepEveryAttribute) {
  Folder folder;
  folder.entries = {"f1", "f2", "f3", "f4"};
  folder.Single(Mode("f1", 0640, kTableTime - 50), kTableTime - 50);
  folder.Partial({Mode("f2", 0600, kTableTime - 40), Mode("f3", 0604, kTableTime - 30)});
  folder.Single(Mode("f4", 0644, kCutOff + 100), kTableTime);  // newer than the first cut-off
  const auto expected = folder.Parse();
  uint64_t cutOff = kCutOff;
  for (int pass = 0; pass < 3; ++pass, cutOff += 3600) {
    Pass run;
    (void)run.Run(folder, cutOff, cutOff + 600);
    run.Apply(folder, cutOff + 600);
    const auto parsed = folder.Parse();
    ASSERT_EQ(parsed.size(), expected.size()) << pass;
    for (const auto& [key, entry] : expected) EXPECT_EQ(parsed.at(key).mode, entry.mode) << pass;
  }
  // One merged set and nothing else remains.
  std::set<std::string> families;
  for (const auto& [key, t] : folder.hidden) families.insert(key.substr(kHidden.size(), 2));
  EXPECT_EQ(families, std::set<std::string>{"M/"});
}

// Periods and offsets that do not fall on the merged table's time unit.
// Files put and changed just before such a cut-off: a table dated there
// would be read back dated a unit boundary earlier, older than the files'
// objects, and readers would drop its rows for them while their sources
// were gone. The changes wait instead, and the next pass keeps them too.
TEST(ConsolidateDirectoryRecords, CutOffBetweenTableTimeUnitsLosesNoRow) {
  const struct {
    uint64_t period, offset;
  } cases[] = {{60, 0}, {1, 0}, {420, 60}, {0, 0}, {3600, 300}};
  const uint64_t boundary = kCutOff;  // a whole table-time unit
  ASSERT_EQ(boundary % kTableTimeUnit, 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "period " << c.period << " offset " << c.offset);
    Folder folder;
    folder.entryMtime = boundary + 100;
    folder.Single(Mode("f1", 0640, boundary + 120), boundary + 120);
    folder.Partial({Mode("f2", 0600, boundary + 130), Mode("f3", 0604, boundary + 140)});
    ASSERT_EQ(folder.ModeOf("f1"), 0640);
    const uint64_t now = boundary + 299;
    for (const uint64_t at : {now, now + 3600 + 301}) {
      const uint64_t cutOff = ConsolidationCutOff(at, c.period, c.offset);
      EXPECT_EQ(cutOff % kTableTimeUnit, 0u) << at;
      Pass run;
      (void)run.Run(folder, cutOff, at);
      run.Apply(folder, at);
      EXPECT_EQ(folder.ModeOf("f1"), 0640) << at;
      EXPECT_EQ(folder.ModeOf("f2"), 0600) << at;
      EXPECT_EQ(folder.ModeOf("f3"), 0604) << at;
    }
  }
}

namespace {

class FakeStore : public ConsolidationObjectStore {
 public:
  bool PutObject(const std::string& name, const std::string& body) override {
    calls.push_back("put " + name.substr(kRoot.size()));
    bodies.push_back(body);
    return !failPut;
  }
  bool CreateEmptyObjects(const std::vector<std::string>& names, int) override {
    calls.push_back("create " + std::to_string(names.size()));
    return !failCreate;
  }
  bool DeleteObjects(const std::vector<std::string>& names, int) override {
    calls.push_back("delete " + std::to_string(names.size()));
    deleted.insert(names.begin(), names.end());
    return true;
  }
  std::vector<Hash128> FetchFullHashes(const std::string&, size_t) override { return {}; }
  bool FetchAttributeRecords(const std::string&, Listing& listing, Listing& hidden) override {
    listing = fresh.EntryListing();
    hidden = fresh.HiddenListing();
    return true;
  }
  Folder fresh;
  bool failPut = false, failCreate = false;
  std::vector<std::string> calls, bodies;
  std::set<std::string> deleted;
};

// A folder with two mergeable singles, one single of a vanished entry and
// a small name budget, so the new table takes several objects.
Folder CleanupFolder() {
  Folder folder;
  folder.Single(Mode("f1", 0640, kTableTime), kTableTime);
  folder.Single(Mode("f2", 0600, kTableTime), kTableTime);
  folder.Single(Mode("vanished", 0600, kTableTime), kTableTime);
  return folder;
}

bool RunCleanup(const Folder& folder, FakeStore& store) {
  tavo::test::UriKeyParser parser(kRoot);
  FixedConsolidationClock clock(kCutOff + 300 + 600);  // the cut-off of this pass is kCutOff
  DirectoryCleanupSettings settings;
  settings.maxPathSize = 64;  // several objects for the new table
  return AttributeConsolidationCleanupFromRecords(kDirectory, folder.EntryListing(), folder.HiddenListing(), settings,
                                                  parser, store, clock);
}

}  // namespace

TEST(DirectoryCleanup, CreatesFirstThenDeletesWhatWasMerged) {
  const Folder folder = CleanupFolder();
  FakeStore store;
  store.fresh = folder;
  ASSERT_TRUE(RunCleanup(folder, store));
  ASSERT_GE(store.calls.size(), 3u);
  EXPECT_EQ(store.calls[0].rfind("put " + kHidden + "M/", 0), 0u) << store.calls[0];
  EXPECT_EQ(store.bodies[0].size(), 32u);
  EXPECT_EQ(store.calls.back(), "delete 1");  // the vanished entry's single, last
  EXPECT_EQ(store.deleted.size(), 3u);
}

TEST(DirectoryCleanup, FailedFirstObjectDeletesNothing) {
  const Folder folder = CleanupFolder();
  for (const bool putFails : {true, false}) {
    FakeStore store;
    store.fresh = folder;
    store.failPut = putFails;
    store.failCreate = !putFails;
    tavo::test::LogCapture log;
    EXPECT_FALSE(RunCleanup(folder, store));
    EXPECT_TRUE(store.deleted.empty());
    if (putFails) {
      EXPECT_TRUE(log.Contains("Consolidation failed to create first file: "));
    }
  }
}

TEST(DirectoryCleanup, NewerConsolidationIsLeftAlone) {
  const Folder folder = CleanupFolder();
  FakeStore store;
  store.fresh = folder;
  store.fresh.Merged({Mode("f1", 0644, kTableTime)}, kCutOff, kCutOff);  // another pass was first
  ASSERT_TRUE(RunCleanup(folder, store));
  EXPECT_EQ(store.calls, std::vector<std::string>{"delete 1"});  // only what is absorbed anyway
}
