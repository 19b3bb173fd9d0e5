// A folder's final attributes from its hidden-folder listing: records of
// every family folded newest-wins per attribute.
#include "consolidation/AttributeRecordParsing.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud/client/BucketStore.h"
#include "tests/support/UriKeyParser.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/ConsolidationTable.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace consolidation;

namespace {

// Listings carry full URIs while the helpers build bare keys. The parser gets the same root, so
// both have to use this constant.
const std::string kRoot = "s3://bucket/";
const std::string kHidden = "dir/" + std::string(kHiddenMetadataFolder) + "/";
// In seconds. It is multiplied by 1000 for the listing's times and by 1000000000 where a record
// wants nanoseconds.
constexpr int64_t kTableTime = 1700000000;


// An entry with nothing set: -1 marks an absent uid, gid or mode. The key is the 16-byte hash of
// the whole object key, so "dir/a" must be passed and not just "a".
AttributeCacheEntry Entry(const std::string& objectKey) {
  AttributeCacheEntry e;
  e.uid = e.gid = e.mode = -1;
  e.key = Hash128ToBytes(EntryPathHash(objectKey));
  return e;
}

// A folder held in memory. Tests append records through the three writers, in any mix, and Parse
// folds them as if they had been listed from the bucket.
struct Folder {
  std::vector<std::string> hiddenKeys;
  // The objects the attributes belong to; each test fills this itself, since the writers add only
  // hidden keys.
  std::vector<std::string> entryKeys;

  // Needs no presence mask: the tests that use it set just the fields, and a uid left at -1 is not
  // carried. The encoder returns names relative to the hidden folder, whose length it gets for the
  // size limit.
  void Single(const AttributeCacheEntry& e) {
    for (const auto& [folder, part] : EncodeSingleAttributeRecord(e, kHidden.size(), 20, 1024, false))
      hiddenKeys.push_back(kHidden + folder + part);
  }
  void Merged(const std::vector<AttributeCacheEntry>& rows) {
    TablePtr table = BuildConsolidatedAttributes(rows);
    std::vector<HashPrefix> full;
    // Each hash goes in at its full 128 bits, and the table's prefixes are then computed from the
    // whole list, so this has to follow the building of the rows.
    for (const auto& h : table->hashes) full.push_back({h, 128});
    table->prefixes = ComputeHashPrefixes(full, 12);
    table->tableTime = kTableTime;
    std::vector<std::string> names;
    // A failed assertion leaves only this helper, not the calling test: the keys are then not
    // added and the test goes on with its failure recorded.
    ASSERT_TRUE(WriteConsolidation(kHidden + "M/", *table, names, 20, 1024));
    hiddenKeys.insert(hiddenKeys.end(), names.begin(), names.end());
  }
  void Partial(const std::vector<AttributeCacheEntry>& rows) {
    // Unlike Single, the encoder is given the folder itself and returns complete keys, so nothing
    // is put in front of them.
    for (const auto& key : EncodePosixConsolidation(rows, kHidden, 20, 1024)) hiddenKeys.push_back(key);
  }
  // Both arguments are optional. Without a map from the caller the ACLs go into a local one and
  // are dropped.
  std::map<std::string, AttributeCacheEntry> Parse(std::map<std::string, std::string>* acls = nullptr,
                                                   PosixMappingTrace* trace = nullptr) {
    Listing hidden, entries;
    // Keys are listed in the order the writers were called, not sorted. All hidden records get the
    // table's time, so which of them is newer must come from the times inside the records.
    for (const auto& k : hiddenKeys)
      hidden.push_back(CloudList::MakeTransportRecord('F', kRoot + k, "", "", 0, kTableTime * 1000));
    for (const auto& k : entryKeys) entries.push_back(CloudList::MakeTransportRecord('F', kRoot + k, "", "", 0, 0));
    std::map<std::string, std::string> ownAcls;
    RecordVector groups;
    tavo::test::UriKeyParser parser(kRoot);
    return ParseRecords(parser, hidden, entries, acls ? *acls : ownAcls, groups, "dir", trace, nullptr);
  }
};

}  // namespace

TEST(ParseRecords, NewestRecordWinsPerAttribute) {
  Folder folder;
  folder.entryKeys = {"dir/a", "dir/b", "dir/c"};
  AttributeCacheEntry a = Entry("dir/a");
  a.presence = kAttrUid | kAttrGid | kAttrMode | kAttrCtime | kAttrLocationId;
  a.uid = 1000, a.gid = 100, a.mode = 0640, a.ctimeSec = 10, a.locationId = 9;
  AttributeCacheEntry b = Entry("dir/b");
  b.presence = kAttrMode;
  b.mode = 0600;
  b.changedNs = 5 * 1000000000ll;  // no ctime: ordered by its record time
  folder.Merged({a});
  folder.Partial({b, Entry("dir/c")});
  // Its ctime of 20 beats the 10 in the merged row. Only mode and ctime are set, so uid, gid and
  // the location must survive from the older record.
  AttributeCacheEntry newer = Entry("dir/a");
  newer.mode = 0755;
  newer.ctimeSec = 20;
  folder.Single(newer);
  PosixMappingTrace trace;
  const auto result = folder.Parse(nullptr, &trace);

  const auto& ra = result.at(a.key);
  EXPECT_EQ(ra.mode, 0755);  // the single-attribute record is newer
  EXPECT_EQ(ra.uid, 1000);   // the merged row keeps what the single does not carry
  EXPECT_EQ(ra.locationId, 9);
  EXPECT_EQ(ra.presence, a.presence | kAttrCtime | kAttrMode);
  EXPECT_EQ(ra.writeState, kAttrFromCloud);
  EXPECT_FALSE(ra.name.empty());  // from a single-attribute payload
  EXPECT_EQ(result.at(b.key).mode, 0600);
  EXPECT_EQ(result.at(b.key).uid, -1);
  // The trace names the entries and their sources.
  const auto& traced = trace.at(EntryPathHash("dir/a"));
  EXPECT_EQ(traced.uri, "dir/a");
  // One input is the merged row and the other the single-attribute record.
  EXPECT_EQ(traced.inputs.size(), 2u);
}

TEST(ParseRecords, EmptyMaskWipesOlderRecords) {
  Folder folder;
  folder.entryKeys = {"dir/a"};
  AttributeCacheEntry old = Entry("dir/a");
  old.presence = kAttrMode | kAttrCtime;
  old.mode = 0644, old.ctimeSec = 10;
  folder.Merged({old});
  AttributeCacheEntry wipe = Entry("dir/a");
  // Without a ctime the record is ordered by this time, 1700000100 seconds, far beyond the old
  // row's ctime of 10. An empty mask then means that nothing is set, not that nothing changed.
  wipe.changedNs = (kTableTime + 100) * 1000000000ll;
  folder.Partial({wipe});
  const auto result = folder.Parse();
  // The entry itself stays in the result; at() would throw if the wipe had removed it. Its fields
  // are back at their unset values.
  const auto& r = result.at(old.key);
  EXPECT_EQ(r.presence, 0);
  EXPECT_EQ(r.mode, -1);
  EXPECT_EQ(r.ctimeSec, 0);
}

TEST(ParseRecords, AclPayloads) {
  Folder folder;
  // The names are made relative to "A/" inside the hidden folder, so the length handed over counts
  // these two characters as well.
  const auto add = [&](const std::string& payload, const std::string& hash) {
    for (const auto& name : EncodeAclPayloadNames(payload, static_cast<int>(kHidden.size() + 2), hash, 20, 1024))
      folder.hiddenKeys.push_back(kHidden + "A/" + name);
  };
  // The four-byte little-endian length says 100, but only nine bytes follow, so the text is those
  // nine. The count of 4 keeps the zero bytes in the string.
  add(std::string("\x64\x00\x00\x00", 4) + "user::rw-", "ACL1");  // a length past the end: the rest
  add("ab", "ACL2");                                              // too short for its length field
  std::map<std::string, std::string> acls;
  (void)folder.Parse(&acls);
  EXPECT_EQ(acls.at("ACL1"), "user::rw-");
  EXPECT_EQ(acls.count("ACL2"), 0u);
}

// Single-attribute records and ACL payloads written by an earlier version:
// their names still decode to what was written.
TEST(ParseRecords, StoredSingleRecordsAndAclPayloadsStillDecode) {
  std::ifstream in(tavo::test::TestDataDir() + "/consolidation-corpus.json");
  const auto corpus = nlohmann::json::parse(in);
  tavo::test::UriKeyParser parser(kRoot);
  // Turns the stored keys of one corpus item into a hidden-folder listing, all with the same time.
  const auto listingOf = [](const nlohmann::json& names) {
    Listing listing;
    for (const std::string name : names)
      listing.push_back(CloudList::MakeTransportRecord('F', kRoot + name, "", "", 0, kTableTime * 1000));
    return listing;
  };
  for (const auto& item : corpus["singleAttributeRecords"]) {
    const std::string path = item["path"];
    SCOPED_TRACE(path);
    Listing entries = {CloudList::MakeTransportRecord('F', kRoot + path, "", "", 0, 0)};
    std::map<std::string, std::string> acls;
    RecordVector groups;
    const auto result = ParseRecords(parser, listingOf(item["names"]), entries, acls, groups, "docs", nullptr, nullptr);
    // Results are keyed by the hash of the full path, which the test computes afresh; a changed
    // hash would make stored records unfindable and fail here.
    const auto found = result.find(Hash128ToBytes(EntryPathHash(path)));
    ASSERT_NE(found, result.end());
    const AttributeCacheEntry& e = found->second;
    const int presence = item["presence"];
    // Asks only that the stored bits are there; the parser may report more.
    EXPECT_EQ(e.presence & presence, presence);
    if (presence & kAttrMode) {
      // Only the permission bits are compared, so file-type bits on either side do not matter.
      EXPECT_EQ(e.mode & 07777, int32_t{item["mode"]} & 07777);
    }
    if (presence & kAttrUid) {
      EXPECT_EQ(e.uid, int32_t{item["uid"]});
    }
    if (presence & kAttrGid) {
      EXPECT_EQ(e.gid, int32_t{item["gid"]});
    }
    if (presence & kAttrMtime) {
      // Times are stored as pairs of seconds and nanoseconds.
      EXPECT_EQ(e.mtimeSec, int64_t{item["mtime"][0]});
      EXPECT_EQ(e.mtimeNsec, int64_t{item["mtime"][1]});
    }
    if (presence & kAttrCtime) {
      EXPECT_EQ(e.ctimeSec, int64_t{item["ctime"][0]});
      EXPECT_EQ(e.ctimeNsec, int64_t{item["ctime"][1]});
    }
  }
  for (const auto& item : corpus["aclPayloads"]) {
    std::map<std::string, std::string> acls;
    RecordVector groups;
    (void)ParseRecords(parser, listingOf(item["names"]), {}, acls, groups, "docs", nullptr, nullptr);
    const std::string hash = item["hash"];
    // Asserted before at(), so a missing payload reports its hash and does not end in an
    // exception.
    ASSERT_EQ(acls.count(hash), 1u) << hash;
    EXPECT_EQ(acls.at(hash), std::string(item["text"]));
  }
}

// The access time and the inode number ride in a tail that older records
// lack: each of the three stored forms carries them, an access time goes
// with the modification time it was set beside, and a kept inode number
// outlives newer records that do not repeat it.
TEST(ParseRecords, AccessTimeAndInodeNumberInEveryForm) {
  Folder folder;
  folder.entryKeys = {"dir/a", "dir/b", "dir/c"};
  AttributeCacheEntry a = Entry("dir/a");
  a.presence = kAttrMode | kAttrMtime | kAttrCtime;
  // The access time of 50 differs from the modification time of 100, so it has to be stored on its
  // own.
  a.mode = 0644, a.ctimeSec = 10, a.mtimeSec = 100, a.atimeSec = 50, a.inode = 77;
  folder.Merged({a});
  AttributeCacheEntry b = Entry("dir/b");
  b.presence = kAttrMode | kAttrMtime | kAttrCtime;
  b.mode = 0600, b.ctimeSec = 11;
  // This is 2^32 + 7; cut to 32 bits it would read back as 7.
  b.mtimeSec = 4294967303, b.mtimeNsec = 5;  // past 2^32 seconds
  b.atimeSec = 978307200, b.atimeNsec = 9, b.inode = 0x8000'0001'2345'6789;
  // The inode number has its top bit set, so a signed or shortened field on the way would change
  // it.
  folder.Partial({b});
  AttributeCacheEntry c = Entry("dir/c");
  // Exactly 2^32, the first value that needs more than 32 bits; cut short it would become 0.
  c.mode = 0700, c.mtimeSec = 4294967296, c.atimeSec = 3, c.inode = 5;
  c.ctimeSec = 12;
  folder.Single(c);
  // Newer than a's row: a modification time with the access time beside it.
  AttributeCacheEntry newer = Entry("dir/a");
  // Access and modification time are equal and no inode number is set. The merged row's access
  // time of 50 must not be kept beside the new modification time, while its inode number 77 must
  // be.
  newer.mode = 0644, newer.ctimeSec = 20, newer.mtimeSec = 200, newer.atimeSec = 200;
  folder.Single(newer);
  const auto result = folder.Parse();

  const auto& ra = result.at(a.key);
  EXPECT_EQ(ra.mtimeSec, 200);
  EXPECT_FALSE(AccessTimeApart(ra.atimeSec, ra.atimeNsec, ra.mtimeSec, ra.mtimeNsec)) << ra.atimeSec;
  EXPECT_EQ(ra.inode, 77u);
  const auto& rb = result.at(b.key);
  EXPECT_EQ(rb.mtimeSec, 4294967303);
  EXPECT_EQ(rb.mtimeNsec, 5);
  EXPECT_EQ(rb.atimeSec, 978307200);
  EXPECT_EQ(rb.atimeNsec, 9);
  EXPECT_EQ(rb.inode, b.inode);
  const auto& rc = result.at(c.key);
  EXPECT_EQ(rc.mtimeSec, 4294967296);
  EXPECT_EQ(rc.atimeSec, 3);
  EXPECT_EQ(rc.inode, 5u);
}
