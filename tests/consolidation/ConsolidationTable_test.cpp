// Consolidation tables through their stored form: entries -> payload ->
// part names -> listing -> joined payload -> table -> entries, and the
// readers' answers to damaged or hostile names.
#include "consolidation/ConsolidationTable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "cloud/client/BucketStore.h"
#include "tests/support/UriKeyParser.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/Digest.h"
#include "consolidation/NameSafe.h"
#include "consolidation/PayloadParts.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"

using namespace consolidation;

namespace {

const std::string kBucket = "s3://bucket/";
const std::string kHidden = std::string(kHiddenMetadataFolder) + "/";


// Gives the 16-byte form of the path hash that entries use as their key, so rows can be matched to
// object keys after a round trip.
std::string KeyOf(const std::string& objectKey) { return Hash128ToBytes(EntryPathHash(objectKey)); }

// The seed fixes the whole sequence, so a failing row comes back on the next run. Each field gets
// a value whatever the presence byte says; a reader that ignored the byte would bring back values
// that Carried leaves out.
std::vector<AttributeCacheEntry> RandomEntries(size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::vector<AttributeCacheEntry> entries;
  for (size_t i = 0; i < n; ++i) {
    AttributeCacheEntry e;
    e.key = KeyOf("dir/f" + std::to_string(i));
    // Whole seconds expressed in nanoseconds, about 1.7e18 and so within int64. The round trip
    // compares seconds, so nothing is lost when the value is divided by 1000000000 again.
    e.changedNs = static_cast<int64_t>((1700000000 + gen() % 100000) * 1000000000ull);
    e.presence = static_cast<uint8_t>(gen() % 256);
    // Up to 256 different uids, the table size at which EncodeIdIndexes goes from one to two bytes
    // for a position. The gids below take at most 8 values, one of them with the top bit set,
    // which is negative as an int32 and must come back with the same bits.
    e.uid = static_cast<int32_t>(1000 + gen() % 256);
    e.gid = static_cast<int32_t>(gen() % 3 == 0 ? 0xFFFFFFF0u : 50 + gen() % 7);
    e.mode = static_cast<int32_t>(gen() % 07777);
    e.ctimeSec = static_cast<int64_t>(1600000000 + gen() % 1000);
    e.ctimeNsec = static_cast<int64_t>(gen() % 1000000000);
    // Modification times on both sides of the change time.
    e.mtimeSec = e.ctimeSec + static_cast<int64_t>(gen() % 200) - 100;
    e.mtimeNsec = static_cast<int64_t>(gen() % 1000000000);
    // Four bytes, just as many as Carried compares; the last one varies between rows.
    e.aclHash = std::string("\x01\x02\x03") + static_cast<char>(gen());
    e.defaultAclHash = "dflt";
    e.locationId = static_cast<uint16_t>(gen());
    // Some rows with an access time apart, some with a kept inode number.
    if (gen() % 3 == 0) e.atimeSec = e.mtimeSec - 1 - static_cast<int64_t>(gen() % 1000), e.atimeNsec = 3;
    // Setting the lowest bit keeps the number from being 0, which Carried takes to mean that no
    // inode was kept.
    if (gen() % 2 == 0) e.inode = gen() | 1;
    entries.push_back(e);
  }
  return entries;
}

// Turns bare keys into file records as a bucket listing would return them. The default time is in
// milliseconds, while table times are in seconds.
CloudList::RecordList Records(const std::vector<std::string>& keys, uint64_t mtimeMs = 1700000000000) {
  CloudList::RecordList records;
  for (const auto& key : keys) records.push_back(CloudList::MakeTransportRecord('F', kBucket + key, "", "", 0, mtimeMs));
  return records;
}

// The attributes an entry carries, for comparing.
std::string Carried(const AttributeCacheEntry& e) {
  // The presence byte goes in first, so two entries differ when their masks differ even if the
  // marked values agree. Unmarked values are left out, since the stored form need not keep them.
  std::string s = std::to_string(e.presence);
  const auto add = [&](uint8_t bit, const std::string& v) {
    if (e.presence & bit) s += "|" + v;
  };
  add(kAttrMode, std::to_string(e.mode & 07777));
  add(kAttrUid, std::to_string(e.uid));
  add(kAttrGid, std::to_string(e.gid));
  add(kAttrCtime, std::to_string(e.ctimeSec) + "." + std::to_string(e.ctimeNsec));
  add(kAttrMtime, std::to_string(e.mtimeSec) + "." + std::to_string(e.mtimeNsec));
  add(kAttrAclHash, e.aclHash.substr(0, 4));
  add(kAttrDefaultAclHash, e.defaultAclHash.substr(0, 4));
  add(kAttrLocationId, std::to_string(e.locationId));
  // The access time is compared only when the modification time is marked and the two differ;
  // otherwise there is nothing separate to bring back.
  if ((e.presence & kAttrMtime) && AccessTimeApart(e.atimeSec, e.atimeNsec, e.mtimeSec, e.mtimeNsec))
    s += "|a" + std::to_string(e.atimeSec) + "." + std::to_string(e.atimeNsec);
  if (e.inode != 0) s += "|i" + std::to_string(e.inode);
  return s;
}

}  // namespace

TEST(ConsolidationTable, PartialConsolidationRoundTripsThroughNames) {
  // One row, a few hundred and many thousand, so the payload ranges from tiny to one that has to
  // be spread over many names.
  for (size_t rows : {size_t{1}, size_t{300}, size_t{20000}}) {
    SCOPED_TRACE(rows);
    const auto entries = RandomEntries(rows, static_cast<unsigned>(rows));
    const std::string prefix = "dir/" + kHidden;
    const auto keys = EncodePosixConsolidation(entries, prefix, 20, 1024);
    ASSERT_FALSE(keys.empty());
    for (const auto& key : keys) {
      // The two extra characters are "P/", which mark the names as belonging to a partial
      // consolidation. The 1024 checked below is the longest key S3 accepts, in bytes.
      ASSERT_EQ(key.compare(0, prefix.size() + 2, prefix + "P/"), 0);
      ASSERT_LE(key.size(), 1024u);
    }
    // Parts listed in reverse still join.
    auto records = Records(keys);
    // The join has to go by the part number inside each name, not by the order of the listing.
    std::reverse(records.begin(), records.end());
    const ListedPayloads listed = ComputePayloadFromRecords(records, false, nullptr);
    ASSERT_EQ(listed.partials.size(), 1u);
    const PayloadGroup& group = listed.partials.begin()->second;
    ASSERT_FALSE(group.failed);
    const TablePtr table = deconsolidate(group.payload, kPartialForm);
    ASSERT_EQ(table->decodeState, kDecoded);
    ASSERT_EQ(table->rows(), rows);
    // Expected values are looked up by key, so the test does not depend on the order of the rows.
    // An unknown key would add an empty string here, which no entry's Carried text can equal, so a
    // damaged key fails too.
    std::map<std::string, std::pair<std::string, uint64_t>> expected;
    for (const auto& e : entries) expected[e.key] = {Carried(e), static_cast<uint64_t>(e.changedNs) / 1000000000};
    for (size_t i = 0; i < rows; ++i) {
      const AttributeCacheEntry back = table->RowToEntry(i);
      ASSERT_EQ(Carried(back), expected[back.key].first) << "row " << i;
      ASSERT_EQ(static_cast<uint64_t>(table->recordTimes[i]), expected[back.key].second) << "row " << i;
    }
  }
}

TEST(ConsolidationTable, ContinuationsMergeIntoTheRowBefore) {
  // After both inserts the list is: continuation, first entry with its mode, continuation, second
  // entry. A continuation is an entry with an empty key. The one in the middle adds its uid to the
  // row before it, so four entries give two rows and row 0 carries mode and uid.
  auto entries = RandomEntries(2, 9);
  entries[0].presence = kAttrMode;
  AttributeCacheEntry more;
  more.presence = kAttrUid;
  more.uid = 4242;
  entries.insert(entries.begin() + 1, more);
  // A continuation with no row before it is dropped.
  entries.insert(entries.begin(), more);
  const TablePtr table = BuildConsolidatedAttributes(entries);
  ASSERT_EQ(table->rows(), 2u);
  EXPECT_EQ(table->masks[0], kAttrMode | kAttrUid);
  EXPECT_EQ(table->uids[0], 4242u);
}

TEST(ConsolidationTable, DamagedPartsFailTheJoin) {
  // The lower limit of 256 characters a name forces 400 rows into at least three parts, so the
  // second one can be removed or altered with others on both sides.
  const auto keys = EncodePosixConsolidation(RandomEntries(400, 3), kHidden, 20, 256);
  ASSERT_GE(keys.size(), 3u);
  {
    auto missing = keys;
    // Removes the part with index 1 and leaves index 0 in place, so it is the gap that must be
    // noticed and not a missing start.
    missing.erase(missing.begin() + 1);
    tavo::test::LogCapture log;
    const ListedPayloads listed = ComputePayloadFromRecords(Records(missing), false, nullptr);
    EXPECT_TRUE(listed.partials.begin()->second.failed);
    EXPECT_TRUE(log.Contains("parts are not consecutive from 0"));
  }
  {
    auto changed = keys;
    char& c = changed[1][changed[1].size() / 2 + 1];
    // Swapping 'a' for 'b' and anything else for 'a' makes sure that the character really changes.
    c = c == 'a' ? 'b' : 'a';
    tavo::test::LogCapture log;
    ErrorList errors;
    const ListedPayloads listed = ComputePayloadFromRecords(Records(changed), true, &errors);
    EXPECT_TRUE(listed.partials.begin()->second.failed);
    EXPECT_TRUE(log.Contains("the stored hash doesn't match the one computed"));
    // One altered part spoils the whole payload, so the list must have an error for each part and
    // not just for the altered one.
    EXPECT_EQ(errors.size(), keys.size());
  }
}

TEST(ConsolidationTable, MergedTableRestoresHashesFromTheListing) {
  std::vector<std::string> objectKeys;
  std::vector<HashPrefix> full;
  std::vector<AttributeCacheEntry> entries;
  for (int i = 0; i < 50; ++i) {
    objectKeys.push_back("dir/f" + std::to_string(i));
    AttributeCacheEntry e;
    e.key = KeyOf(objectKeys.back());
    e.presence = kAttrMode;
    e.mode = 0600 + i;
    entries.push_back(e);
    // Pushed in the same order as the entries, because the computed prefixes are assigned to the
    // table by index.
    full.push_back({EntryPathHash(objectKeys.back()), 128});
  }
  TablePtr table = BuildConsolidatedAttributes(entries);
  // Shortens each hash to the fewest bits, at least 12, that still tell it from the others. A
  // failure returns an empty list, which the size check catches before anything is written.
  table->prefixes = ComputeHashPrefixes(full, 12);
  ASSERT_EQ(table->prefixes.size(), full.size());
  // The same moment as the 1700000100000 ms given to the listed names below, so the table does not
  // look like a copy made later.
  table->tableTime = 1700000100;
  std::vector<std::string> names;
  ASSERT_TRUE(WriteConsolidation("dir/" + kHidden + "M", *table, names, 20, 1024));

  // Passed without its final slash on purpose: the reader changes the caller's string and must add
  // it.
  std::string directory = "s3://bucket/dir";
  TablePtr back = ReadNewestMergedConsolidation(Records(names, 1700000100000), directory, "dir", 3600, 0, nullptr);
  EXPECT_EQ(directory, "s3://bucket/dir/");
  ASSERT_EQ(back->rows(), 50u);
  EXPECT_EQ(back->tableTime, 1700000100u);
  EXPECT_EQ(back->decodeState, kDecoded);
  EXPECT_EQ(back->firstObjectName, kBucket + names[0]);
  tavo::test::UriKeyParser parser(kBucket);
  // The names stored only hash prefixes. The full hashes come back by matching those prefixes
  // against the hashes of the listed keys, so the listing must contain the objects the table
  // describes.
  ASSERT_TRUE(back->RestoreHashesFromListing(parser, Records(objectKeys), false));
  for (size_t i = 0; i < back->rows(); ++i) EXPECT_EQ(back->hashes[i], table->hashes[i]) << i;
}

TEST(ConsolidationTable, CopiedMergedTableAsksForItsFullHashes) {
  // Objects made at 100000 with the table time 96000: copied, not written
  // by a consolidation (the limit is 97200); 99600 is recent enough.
  for (auto [tableTime, state] : {std::pair{uint64_t{99600}, kDecoded}, {uint64_t{96000}, kFetchFullHashes}}) {
    AttributeCacheEntry e;
    e.key = KeyOf("dir/a");
    e.presence = kAttrMode;
    TablePtr table = BuildConsolidatedAttributes({e});
    // A single row cannot clash with another, so a fixed prefix of 16 bits is enough here.
    InitHashPrefixes(*table, 16);
    table->tableTime = tableTime;
    std::vector<std::string> names;
    ASSERT_TRUE(WriteConsolidation("dir/" + kHidden + "M/", *table, names, 20, 1024));
    std::string directory = "s3://bucket/dir/";
    // The record time of 100000000 ms is 100000 s, the creation time the two table times are
    // measured against.
    EXPECT_EQ(ReadNewestMergedConsolidation(Records(names, 100000000), directory, "dir", 3600, 0, nullptr)->decodeState,
              state);
  }
}

TEST(HashPrefixes, ShortestDistinguishingLengths) {
  const auto prefix = [](uint64_t high, uint64_t low = 0) { return HashPrefix{{high, low}, 128}; };
  // A and B first differ at bit 20, B and C at bit 3.
  const uint64_t a = 0x1000000000000000ull, b = a | (1ull << (63 - 20)), c = 0x0000000000000000ull;
  // The shift binds tighter than the |, so the third hash is 0x0100000000000000. It first differs
  // from the first one at bit 3, counted from 0 at the top, so 4 bits would do and the minimum of
  // 12 applies. The first two need 21 bits to include bit 20. Results keep the order of the input,
  // although the third hash sorts first.
  const auto lengths = ComputeHashPrefixes({prefix(a), prefix(b), prefix(c | (1ull << 60) >> 4)}, 12);
  ASSERT_EQ(lengths.size(), 3u);
  EXPECT_EQ(lengths[0].bits, 21);
  EXPECT_EQ(lengths[1].bits, 21);
  EXPECT_EQ(lengths[2].bits, 12);
  EXPECT_EQ(ComputeHashPrefixes({prefix(a)}, 12)[0].bits, 12);
  // The high words are equal and the low words first differ at their bit 6, which is bit 70 of the
  // whole hash, so 71 bits are needed.
  const auto deep = ComputeHashPrefixes({prefix(a, 0), prefix(a, 1ull << (63 - 6))}, 12);
  EXPECT_EQ(deep[0].bits, 71);
  // Equal hashes fail even when other entries sort between them.
  tavo::test::LogCapture log;
  // No length can separate two equal hashes, so the whole result is empty rather than only the two
  // entries.
  EXPECT_TRUE(ComputeHashPrefixes({prefix(a, 5), prefix(a, 9), prefix(a, 5)}, 12).empty());
  EXPECT_TRUE(log.Contains("hashes found twice in verification"));
  // Equal 12-bit prefixes with a longer one between them in hash order.
  EXPECT_FALSE(VerifyHashPrefixes({{{a, 0}, 12}, {{a | 1, 0}, 20}, {{a | 2, 0}, 12}}));
  // Prefixes clash only at equal length: 12 and 20 bits of the same hash may stand side by side.
  EXPECT_TRUE(VerifyHashPrefixes({{{a, 0}, 12}, {{a, 0}, 20}}));
}

TEST(HashPrefixes, PositionWidthsAndIdResolution) {
  // A position of all 0xFF bytes means absent, so one byte can number 255 ids, 0 to 254. The 256th
  // id would need position 255, which is the absent mark, and so takes two bytes. In the same way
  // 65536 ids no longer fit two bytes and need three.
  for (auto [ids, width] : {std::pair{0, 1}, {1, 1}, {255, 1}, {256, 2}, {65536, 3}}) {
    std::set<uint32_t> table;
    for (int i = 0; i < ids; ++i) table.insert(static_cast<uint32_t>(i));
    const auto [size, positions] = EncodeIdIndexes({0, kAbsentPosition}, table);
    EXPECT_EQ(size, static_cast<size_t>(ids));
    EXPECT_EQ(positions[0].size(), static_cast<size_t>(width));
    EXPECT_EQ(positions[1], std::string(static_cast<size_t>(width), '\xFF'));
  }
  tavo::test::LogCapture log;
  // Two ids allow the positions 0 and 1. One position outside them empties the whole result, so a
  // caller never gets a partly resolved column.
  EXPECT_TRUE(ResolveIdPositions({0, 2}, {7, 9}).empty());
  EXPECT_TRUE(log.Contains("has position 2 bigger than 2"));
  // The all-ones position is not looked up but passed through, so absent stays apart from a bad
  // position.
  EXPECT_EQ(ResolveIdPositions({1, ~uint64_t{0}}, {7, 9}), (std::vector<uint64_t>{9, ~uint64_t{0}}));
  // Sorted, the times are 10, 30, 30 and then the absent one, which come from the indexes 2, 0, 3
  // and 1. Equal times keep their input order. Each difference is taken from the time before, 10,
  // 20 and 0, and the absent entry is stored as 0 at the end.
  const auto [diffs, order] = SortAndDeltaEncode({30, kAbsentTime, 10, 30});
  EXPECT_EQ(order, (std::vector<size_t>{2, 0, 3, 1}));
  EXPECT_EQ(diffs, (std::vector<uint64_t>{10, 20, 0, 0}));
}

TEST(ConsolidationTable, HostilePayloadsGiveEmptyTables) {
  // Built from a list of bytes because zero bytes matter here; a plain string literal would end at
  // the first one.
  const auto payload = [](std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); };
  tavo::test::LogCapture log;
  struct Case {
    std::string payload;
    int form;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", kMergedForm, "Error reading table size"},
      {payload({0x01, 0x00}), kMergedForm, "Error reading timestamp"},
      // A row count of 2^32 - 1 over a few bytes.
      {payload({0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x01, 0x7F, 0xFF}), kMergedForm, "Error reading hash #"},
      {payload({0x01, 0x05}), kPartialForm, "Error initializing hash reader"},
  };
  for (const auto& c : cases) {
    // A payload that cannot be read still yields a table, never null: the state says that decoding
    // failed, and rows() is 0 whatever count the payload claimed.
    const TablePtr t = deconsolidate(c.payload, c.form);
    EXPECT_EQ(t->decodeState, kDecodeFailed);
    EXPECT_EQ(t->rows(), 0u);
    EXPECT_TRUE(log.Contains(c.message)) << c.message;
  }
  // More distinct ids than rows.
  AttributeCacheEntry e;
  e.key = KeyOf("x");
  e.presence = kAttrGid;
  e.gid = 5;
  TablePtr table = BuildConsolidatedAttributes({e});
  InitHashPrefixes(*table, 16);
  // The payload is read back in the partial form, which expects a time for each row, so the flag
  // has to be set before encoding.
  table->hasRecordTimes = 1;
  std::string good;
  ASSERT_TRUE(EncodeConsolidationPayload(*table, good));
  EXPECT_EQ(deconsolidate(good, kPartialForm)->decodeState, kDecoded);
  EXPECT_EQ(deconsolidate(good, kPartialForm)->gids[0], 5u);
  table->uniqueGids.clear();
  // Garbled part names are refused with their messages.
  EXPECT_EQ(ParseConsolidationPart("").partIndex, -1);
  // A part index of -1 is how both parsers refuse a name, so callers must test it before they use
  // the other fields.
  EXPECT_EQ(ParseConsolidationPart("00E8").partIndex, -1);
  EXPECT_EQ(ParseAttributePart("00E8=r").partIndex, -1);
  EXPECT_EQ(ParseAttributePart("0" + std::string(1, '9') + std::string(4000, 'a')).partIndex, -1);
  EXPECT_TRUE(log.Contains("Not enough bytes to read part hash"));
  EXPECT_TRUE(log.Contains("Not enough in the payload to even read hash"));
  EXPECT_TRUE(log.Contains("Ignoring ill-formed attribute payload to avoid buffer overflow"));
}

TEST(PayloadParts, PartNamesFitTheLimitAtEveryRoom) {
  std::string payload(500, '\0');
  std::mt19937 gen(1);
  for (auto& c : payload) c = static_cast<char>(gen());
  bool failed = false;
  const std::string prefix(100, 'p');
  // A limit too small for any data is reported through failed together with an empty list, never
  // with names that are too long.
  EXPECT_TRUE(SplitIntoConsolidationParts(payload, prefix, 0, 110, 20, failed).empty());
  EXPECT_TRUE(failed);  // room 9
  for (int room = 10; room < 40; ++room) {
    const auto names = SplitIntoConsolidationParts(payload, prefix, 0, 100 + room + 1, 20, failed);
    // failed is still true from the call above, so this also shows that a successful split resets
    // it.
    ASSERT_FALSE(failed) << room;
    PayloadGroup group;
    for (const auto& name : names) {
      ASSERT_LE(name.size(), static_cast<size_t>(100 + room + 1)) << room;
      ConsolidationPart part = ParseConsolidationPart(name.substr(prefix.size()));
      ASSERT_GE(part.partIndex, 0);
      // Parts are stored under their index, and JoinPayloadParts puts them together and checks
      // them against the stored hash before group.payload can be used.
      group.parts[static_cast<uint32_t>(part.partIndex)] = part.data;
      group.storedHash = part.storedHash;
    }
    ASSERT_TRUE(JoinPayloadParts(group));
    ASSERT_EQ(group.payload, payload);
  }
  for (int reserved : {20, 60, 200}) {
    // The room left after the reserved characters runs from 14 to 59, so the range starts below
    // the smallest workable size. A failure is accepted only under 16 characters; from there on
    // the split must succeed.
    for (int maxPath = reserved + 14; maxPath < reserved + 60; ++maxPath) {
      std::string hash;
      const auto names = SplitIntoAttributeParts(payload, hash, reserved, 0, maxPath, 20, true, 1234, failed);
      // The first part's 10-byte header plus one byte needs 16 characters.
      if (failed) {
        EXPECT_LT(maxPath - reserved, 16);
        continue;
      }
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) {
        // These names do not include the reserved characters, so those are added before comparing
        // with the limit.
        ASSERT_LE(names[i].size() + static_cast<size_t>(reserved), static_cast<size_t>(maxPath));
        AttributePart part = ParseAttributePart(names[i]);
        // The data is appended in list order below, so the names must already be returned in part
        // order.
        ASSERT_EQ(part.partIndex, static_cast<int32_t>(i));
        ASSERT_EQ(part.hash, hash);
        // Only the first part is checked for the time, because the header that holds it belongs to
        // that part.
        if (i == 0) {
          ASSERT_EQ(part.time, 1234u);
        }
        joined += part.data;
      }
      ASSERT_EQ(joined, payload);
    }
  }
}

namespace {

// Reads two digits at a time; an odd digit at the end is dropped, and stoi throws when a pair does
// not start with a hex digit.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// Columns missing from the row keep the entry's defaults, which does no harm as long as the mask
// does not mark them.
AttributeCacheEntry EntryFromJson(const nlohmann::json& row) {
  AttributeCacheEntry e;
  e.key = FromHex(row["key"]);
  e.presence = row["mask"];
  if (row.contains("mode")) e.mode = row["mode"];
  // Read as unsigned first, so an id above 2147483647 keeps its bits when it is cast to the signed
  // field.
  if (row.contains("uid")) e.uid = static_cast<int32_t>(row["uid"].get<uint32_t>());
  if (row.contains("gid")) e.gid = static_cast<int32_t>(row["gid"].get<uint32_t>());
  if (row.contains("ctime")) e.ctimeSec = row["ctime"][0], e.ctimeNsec = row["ctime"][1];
  if (row.contains("mtime")) e.mtimeSec = row["mtime"][0], e.mtimeNsec = row["mtime"][1];
  if (row.contains("acl")) e.aclHash = FromHex(row["acl"]);
  if (row.contains("defaultAcl")) e.defaultAclHash = FromHex(row["defaultAcl"]);
  if (row.contains("location")) e.locationId = row["location"];
  return e;
}

// If the file is missing or broken, parse throws, so the corpus test fails instead of passing over
// empty data.
nlohmann::json Corpus() {
  std::ifstream in(tavo::test::TestDataDir() + "/consolidation-corpus.json");
  return nlohmann::json::parse(in);
}

}  // namespace

// Names written by an earlier version must read back as they were written.
TEST(ConsolidationCorpus, StoredTablesStillDecode) {
  const nlohmann::json corpus = Corpus();
  {
    const auto& partial = corpus["partial"];
    const ListedPayloads listed = ComputePayloadFromRecords(Records(partial["names"]), false, nullptr);
    ASSERT_EQ(listed.partials.size(), 1u);
    // The corpus has to exercise the join as well, which a payload held by a single name would
    // not.
    ASSERT_GT(partial["names"].size(), 1u);  // several parts
    const TablePtr table = deconsolidate(listed.partials.begin()->second.payload, kPartialForm);
    ASSERT_EQ(table->rows(), partial["rows"].size());
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : partial["rows"]) rows[FromHex(row["key"])] = row;
    for (size_t i = 0; i < table->rows(); ++i) {
      const AttributeCacheEntry back = table->RowToEntry(i);
      // Checked before the lookup, because operator[] would add a null row for an unknown key and
      // hide the real cause.
      ASSERT_TRUE(rows.count(back.key));
      EXPECT_EQ(Carried(back), Carried(EntryFromJson(rows[back.key])));
      EXPECT_EQ(table->recordTimes[i], rows[back.key]["recordTime"].get<int64_t>());
    }
  }
  {
    const auto& merged = corpus["merged"];
    std::string directory = kBucket + "docs/";
    // The table time is in seconds and record times are in milliseconds. Giving the names the
    // table's own time keeps the table from being taken for a copy.
    const TablePtr table = ReadNewestMergedConsolidation(Records(merged["names"], merged["tableTime"].get<uint64_t>() * 1000),
                                                         directory, "docs", 3600, 0, nullptr);
    ASSERT_EQ(table->rows(), merged["rows"].size());
    EXPECT_EQ(table->tableTime, merged["tableTime"].get<uint64_t>());
    tavo::test::UriKeyParser parser(kBucket);
    // Must come before the rows are read: until the full hashes are restored from the listed
    // paths, a row's key cannot match the 16-byte keys of the corpus.
    ASSERT_TRUE(table->RestoreHashesFromListing(parser, Records(merged["listedPaths"]), true));
    std::map<std::string, nlohmann::json> rows;
    for (const auto& row : merged["rows"]) rows[FromHex(row["key"])] = row;
    for (size_t i = 0; i < table->rows(); ++i) {
      const AttributeCacheEntry back = table->RowToEntry(i);
      ASSERT_TRUE(rows.count(back.key)) << i;
      EXPECT_EQ(Carried(back), Carried(EntryFromJson(rows[back.key])));
    }
  }
}
