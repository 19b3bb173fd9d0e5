// Attribute records, metadata pairs and link records read back from the
// names the writers make, as a hidden-folder listing returns them.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "consolidation/AttributeObjectNames.h"
#include "consolidation/AttributeRecords.h"
#include "consolidation/LinkRecordGrouping.h"
#include "consolidation/LinkRecordNames.h"
#include "consolidation/NameSafe.h"
#include "consolidation/PayloadParts.h"
#include "tests/support/TestEnv.h"

using namespace consolidation;

namespace {

// Every listed record path is kRoot plus a key. The name builders take keys without the bucket, so
// expected paths put kRoot back in front.
const std::string kRoot = "s3://bucket/";

// An entry whose uid, gid and mode are -1, the value SerializeRecord leaves out. A test then sets
// only the fields it wants to see in the mask and the bytes.
AttributeCacheEntry Unset() {
  AttributeCacheEntry e;
  e.uid = e.gid = e.mode = -1;
  return e;
}

// Serializes from position 1, so byte 0 of the buffer stays free and is cut off the result; that
// is why the buffer is one byte larger than the longest record. The mask is not among the returned
// bytes. It comes back through `mask`, and a caller that wants to decode the bytes has to pass it
// on.
std::string Serialize(const AttributeCacheEntry& e, int* mask = nullptr) {
  uint8_t buffer[kMaxAttributeRecord + 1];
  size_t position = 1;
  const int m = SerializeRecord(e, buffer, sizeof buffer, position);
  if (mask) *mask = m;
  return std::string(reinterpret_cast<char*>(buffer) + 1, position - 1);
}

// Makes one 'F' record per key, with the other texts empty and both numbers zero. Whatever the
// grouping finds out about a link therefore has to come from its key.
RecordVector ListingOf(const std::vector<std::string>& keys) {
  RecordVector records;
  for (const auto& key : keys) records.push_back(CloudList::MakeTransportRecord('F', kRoot + key, "", "", 0, 0));
  return records;
}

// Null when the record is of another type. The pointer is borrowed from the shared pointer, so it
// is good only while the record lives.
const CloudList::TransportRecordSymlink* AsLink(const std::shared_ptr<CloudList::TransportRecord>& r) {
  return dynamic_cast<const CloudList::TransportRecordSymlink*>(r.get());
}

}  // namespace

TEST(AttributeRecords, RecordBytes) {
  AttributeCacheEntry mode = Unset();
  // The file type bits are not stored. Of 0100644 only 0644 = 0x1A4 remains, written high byte
  // first in three bytes as 00 01 A4, and it decodes to 0644 rather than to the mode that went in.
  mode.mode = 0100644;
  int mask = 0;
  // The explicit length is needed because the first byte is zero; without it the expected string
  // would be empty.
  EXPECT_EQ(Serialize(mode, &mask), std::string("\x00\x01\xA4", 3));
  EXPECT_EQ(mask, kAttrMode);
  AttributeCacheEntry back;
  const std::string bytes = Serialize(mode);
  ASSERT_TRUE(DecodeAttributeRecord(kAttrMode, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), back));
  EXPECT_EQ(back.mode, 0644);
  EXPECT_EQ(back.writeState, kAttrFromCloud);

  AttributeCacheEntry all = Unset();
  all.mode = 0755, all.uid = 1000, all.gid = 100;
  all.mtimeSec = 0, all.mtimeNsec = 1;  // (0, 1) is after (0, 0)
  all.ctimeSec = 5, all.ctimeNsec = 9;
  all.aclHash = "ACL1", all.defaultAclHash = "DEF1", all.locationId = 7;
  const std::string full = Serialize(all, &mask);
  EXPECT_EQ(mask, 0xFF);
  EXPECT_EQ(full.size(), 37u);  // no tail: the form records always had
  ASSERT_TRUE(DecodeAttributeRecord(0xFF, reinterpret_cast<const uint8_t*>(full.data()), full.size(), back));
  EXPECT_EQ(back.ctimeSec, 5);
  EXPECT_EQ(back.mtimeNsec, 1);
  EXPECT_EQ(back.defaultAclHash, "DEF1");
  EXPECT_EQ(back.locationId, 7);

  // A negative mtime counts as absent, just like the -1 fields, so nothing is left to write and
  // the mask is 0.
  AttributeCacheEntry noTimes = Unset();
  noTimes.mtimeSec = -5;
  EXPECT_EQ(Serialize(noTimes, &mask), "");
  EXPECT_EQ(mask, 0);
  // A mode takes three bytes, so two are too few. The mask is copied to `presence` even though
  // decoding fails, so only the return value says whether the fields can be used.
  EXPECT_FALSE(DecodeAttributeRecord(kAttrMode, reinterpret_cast<const uint8_t*>("\x00\x01"), 2, back));
  EXPECT_EQ(back.presence, kAttrMode);
  // With mask 0 no field is expected, and a null pointer with length 0 is accepted as a complete
  // record.
  EXPECT_TRUE(DecodeAttributeRecord(0, nullptr, 0, back));
}

// The tail after the mask's fields: written only for what older records
// could not hold, read back whole, and a tail that breaks off fails.
TEST(AttributeRecords, RecordTail) {
  // Both times are set to the same small value, so `plain` is the size without a tail. Each case
  // then changes one thing, or everything, and the growth over `plain` is the tail alone.
  AttributeCacheEntry base = Unset();
  base.mode = 0644, base.mtimeSec = 1000, base.ctimeSec = 1000;
  const size_t plain = Serialize(base).size();
  struct Case {
    const char* name;
    void (*change)(AttributeCacheEntry&);
    // One leading byte plus the fields present: 12 for the access time, 8 for the inode number and
    // 4 for each of mtime and ctime that passes 2^32 seconds. All together that is 1 + 12 + 8 + 4
    // + 4 = 29. A record that needs none of these has no leading byte either.
    size_t tailBytes;
  } cases[] = {
      {"access time equal to mtime", [](AttributeCacheEntry& e) { e.atimeSec = 1000; }, 0},
      {"access time apart", [](AttributeCacheEntry& e) { e.atimeSec = 978307200, e.atimeNsec = 7; }, 1 + 12},
      {"inode number", [](AttributeCacheEntry& e) { e.inode = 0x8000'0000'8000'0042; }, 1 + 8},
      {"mtime past 2^32 s", [](AttributeCacheEntry& e) { e.mtimeSec = 4294967303; }, 1 + 4},
      {"all of them", [](AttributeCacheEntry& e) {
         e.atimeSec = 1, e.inode = 9, e.mtimeSec = 4294967303, e.ctimeSec = 4294967304;
       }, 1 + 12 + 8 + 4 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttributeCacheEntry e = base;
    c.change(e);
    int mask = 0;
    const std::string bytes = Serialize(e, &mask);
    ASSERT_EQ(bytes.size(), plain + c.tailBytes);
    AttributeCacheEntry back;
    ASSERT_TRUE(DecodeAttributeRecord(static_cast<uint8_t>(mask), reinterpret_cast<const uint8_t*>(bytes.data()),
                                      bytes.size(), back));
    EXPECT_EQ(back.mtimeSec, e.mtimeSec);
    EXPECT_EQ(back.ctimeSec, e.ctimeSec);
    EXPECT_EQ(back.inode, e.inode);
    // An access time equal to the mtime is not written, so without a tail there is no stored value
    // to compare with.
    if (c.tailBytes != 0) {
      EXPECT_EQ(back.atimeSec, e.atimeSec);
      EXPECT_EQ(back.atimeNsec, e.atimeNsec);
    }
    // Dropping the last byte cuts into the last tail field. The decoder has to refuse that rather
    // than return a record with some of its fields missing.
    if (c.tailBytes > 1) {
      EXPECT_FALSE(DecodeAttributeRecord(static_cast<uint8_t>(mask), reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size() - 1, back));
    }
  }
}

TEST(AttributeRecords, SingleAttributePayloadReadsBack) {
  AttributeCacheEntry e = Unset();
  e.key = std::string(16, '\x42');
  e.mode = 0600;
  e.changedNs = 1700000000123456789;
  // The result is a list of folder and payload pairs. The folder is the name-safe form of the key
  // followed by a slash, and the payload carries the part index, the time and the record bytes.
  const auto pairs = EncodeSingleAttributeRecord(e, 40, 20, 256, false);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].first, EncodeNameSafe(e.key.data(), 16, 20).text + "/");
  const AttributePart part = ParseAttributePart(pairs[0].second);
  ASSERT_EQ(part.partIndex, 0);
  // The time is kept in whole seconds: 1700000000123456789 ns becomes 1700000000.
  EXPECT_EQ(part.time, 1700000000u);
  // One byte stands before the record. The mode then has the same three-byte form as above: 0600 =
  // 0x180, stored as 00 01 80.
  EXPECT_EQ(part.data, std::string("\x10\x00\x01\x80", 4));
  EXPECT_EQ(EncodeSingleAttributeRecord(Unset(), 40, 20, 256, true).size(), 1u);  // the record 0x00
  // An empty key gives the folder "/".
  EXPECT_EQ(EncodeSingleAttributeRecord(Unset(), 40, 20, 256, false)[0].first, "/");
}

TEST(AttributeRecords, MetadataPairs) {
  AttributeCacheEntry e;
  // A uid of -1 is not left out here but printed as an unsigned 32-bit number, 4294967295.
  e.uid = -1, e.gid = 5, e.mode = 040755;
  e.mtimeSec = 10, e.mtimeNsec = 5, e.ctimeSec = 10, e.ctimeNsec = 5;
  // The second argument selects the set of key names: 0 gives "tavo-owner", 2 gives
  // "TavoPermissions" and 3 gives no pairs at all.
  auto pairs = PosixMetadataPairs(e, 0);
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"tavo-owner", "4294967295"}));
  EXPECT_EQ(pairs[2].second, "040755");
  EXPECT_EQ(pairs[3].second, "10000000005ns");  // equal times: the mtime
  // The time pair holds the later of mtime and ctime. Moving ctime from (10, 5) to (10, 6) is
  // enough for it to win.
  e.ctimeNsec = 6;
  EXPECT_EQ(PosixMetadataPairs(e, 0)[3].second, "10000000006ns");
  // Octal output has a leading zero, so mode 0 becomes "00" and not "0".
  e.mode = 0;
  e.aclHash = kRemovedAcl;
  e.defaultAclHash = "dflt";
  pairs = PosixMetadataPairs(e, 2);
  ASSERT_EQ(pairs.size(), 7u);
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"TavoPermissions", "00"}));
  EXPECT_EQ(pairs[6], (std::pair<std::string, std::string>{"TavoPosixAclDefault", "dflt"}));
  EXPECT_TRUE(PosixMetadataPairs(e, 3).empty());
  // The seconds are followed by the nanoseconds padded to nine digits, so 5 becomes 000000005.
  // Seconds of -1 print as 2^64 - 1 with nine zeros behind, a number too large for 64-bit
  // arithmetic.
  EXPECT_EQ(FormatTimespec(1700000000, 5), "1700000000000000005ns");
  EXPECT_EQ(FormatTimespec(7, 0), "7000000000ns");
  EXPECT_EQ(FormatTimespec(-1, 0), "18446744073709551615000000000ns");
  EXPECT_EQ(FormatNumber(255, 16, 4), "00ff");
}

TEST(LinkRecordNames, ReadersAndJoining) {
  const std::string folder = "dir/" + std::string(kHiddenMetadataFolder) + "/S/";
  EntryNameRecord entry;
  ChunkNameRecord chunk;
  for (const char* key : {"dir/no-folder/link/b", "dir/.x/S/link"}) {
    EXPECT_FALSE(ParseEntryName(key, entry));
    EXPECT_FALSE(ParseChunkName(key, chunk));
  }
  // The kind character is stored before the name is rejected, here 'c' - '0' = 51. After a false
  // return the entry may hold such partial values.
  EXPECT_FALSE(ParseEntryName(folder + "link/cXY", entry));
  EXPECT_EQ(entry.kindDigit, 'c' - '0');
  const auto shortName = BuildAttributeObjectNames("dir/link", "to", 1, 0, false, 20, 1024);
  ASSERT_TRUE(ParseEntryName(shortName[0], entry));
  EXPECT_EQ(entry.path, "dir/link");
  EXPECT_EQ(entry.text, "to");
  EXPECT_EQ(entry.flags, 1);
  EXPECT_NE(entry.time, 0u);
  // `entry` still holds the nonzero time of the name parsed before, so a time of 0 shows that the
  // reader resets it.
  ASSERT_TRUE(ParseEntryName(folder + "link/b.S", entry));
  EXPECT_EQ(entry.time, 0u);
  EXPECT_FALSE(ParseEntryName(folder + "link/b.D" + "E8", entry));  // under 6 bytes

  // A negative index opens a set and gives its size, and the others count up from 1. With -3, 1
  // and 3 the chunk 2 is missing; with a lone -2 the second is. Both give an empty string, while
  // -3, 1, 2 is complete and its texts are joined before decoding.
  EXPECT_FALSE(JoinChunks({{-3, "E8"}, {1, "=r"}, {3, "E8"}}).size());
  EXPECT_FALSE(JoinChunks({{-2, "E8=r"}}).size());
  EXPECT_EQ(JoinChunks({{-3, "E8"}, {1, "=r"}, {2, "E8"}}).substr(0, 3), "abc");
  EXPECT_EQ(JoinChunks({{-1, "E8="}}), std::string(6, '\0'));  // odd: nothing decoded
  std::string text;
  uint8_t flags = 0;
  uint64_t value = 0;
  AttributeCacheEntry attributes;
  // Set to a stale value first, so that the 0 below shows the decoder clearing the attributes of
  // an earlier record.
  attributes.presence = 9;
  ASSERT_TRUE(DecodeLongRecord(17, reinterpret_cast<const uint8_t*>("\0\0\0"), 3, text, flags, value, attributes));
  EXPECT_EQ(text, "");
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(attributes.presence, 0);
  EXPECT_EQ(NameDigestText("name").size(), 8u);
}

// Links written with every slash interval and both name limits group back
// into one record each, the long forms (chunks, name links) included.
TEST(LinkRecordGrouping, LinksRoundTripThroughTheListing) {
  for (int maxPath : {256, 1024}) {
    for (int split : {20, 25, 30, 39, 250}) {
      SCOPED_TRACE(std::to_string(maxPath) + "/" + std::to_string(split));
      // At three times the limit (768 or 3072 characters) the link name itself cannot fit into one
      // object name.
      const std::string longName(maxPath * 3, 'n');
      struct Link {
        std::string name, target;
      };
      // The long target has 904 bytes. Two name-safe characters carry 13 bits, so it needs more
      // than 1100 of them, too many for either limit.
      const Link links[] = {{"short", "t"}, {"long-target", std::string(900, 'x') + "/end"}, {longName, "far"}};
      // The names of all three links go into one listing, so the grouping also has to keep their
      // chunks apart.
      std::vector<std::string> keys;
      for (const auto& l : links) {
        const auto names = BuildAttributeObjectNames("dir/" + l.name, l.target, kLinkSymbolic, 0, false, split, maxPath);
        ASSERT_FALSE(names.empty()) << l.name.size();
        keys.insert(keys.end(), names.begin(), names.end());
      }
      RecordVector records;
      ASSERT_TRUE(GroupAttributeRecords(ListingOf(keys), records, 0, "dir"));
      std::map<std::string, std::string> targets;
      for (const auto& r : records) {
        // Chunks and name links must be used up by the grouping; each record that comes out has to
        // be a symbolic link.
        ASSERT_NE(AsLink(r), nullptr);
        targets[r->path] = AsLink(r)->target;
      }
      // Checked before the loop below, where operator[] would add an empty entry for a missing
      // path.
      EXPECT_EQ(targets.size(), 3u);
      for (const auto& l : links) EXPECT_EQ(targets[kRoot + "dir/" + l.name], l.target) << l.name.size();
    }
  }
}

TEST(LinkRecordGrouping, NewestRecordWinsAndSidefilesNameBackLinks) {
  // A later removal marker hides the link; a later record brings it back.
  const auto link = BuildAttributeObjectNames("dir/l", "t", kLinkSymbolic, 0, false, 20, 1024);
  const std::string folder = "dir/" + std::string(kHiddenMetadataFolder) + "/S/";
  // Builds a removal marker for dir/l. The low 48 bits of the time are written high byte first
  // into six bytes, so 1 becomes 00 00 00 00 00 01, and then encoded without slashes behind "b.D".
  const auto markerAt = [&](uint64_t time) {
    std::string t(6, '\0');
    for (int i = 0; i < 6; ++i) t[static_cast<size_t>(i)] = static_cast<char>(time >> (8 * (5 - i)));
    return folder + "l/b.D" + EncodeNameSafe(t.data(), 6, 0).text;
  };
  RecordVector records;
  // The link got its own time stamp when its name was built. A marker 512 past the present stamp
  // is newer and hides it, which leaves no record and a false return; the marker at 1 is older and
  // loses.
  EXPECT_FALSE(GroupAttributeRecords(ListingOf({link[0], markerAt(NameTimeStamp() + 512)}), records, 0, "dir"));
  EXPECT_TRUE(GroupAttributeRecords(ListingOf({link[0], markerAt(1)}), records, 0, "dir"));

  // A hard-link name with two back links from sidefiles, one of them voided later.
  auto keys = BuildAttributeObjectNames("dir/orig", "", kLinkHasKey | kLinkHard, 77, false, 20, 1024);
  for (const char* back : {"dir/b1", "dir/b2"}) {
    const auto side = BuildHardLinkOriginalPath("dir/orig", back, false, 20, 1024);
    ASSERT_FALSE(side.empty());
    keys.insert(keys.end(), side.begin(), side.end());
  }
  ASSERT_TRUE(GroupAttributeRecords(ListingOf(keys), records, 0, "dir"));
  // `records` still held the link of the previous call, so a size of 1 also shows that the
  // grouping replaces the old content. The sidefiles make no records of their own: they end up in
  // `backLinks`.
  ASSERT_EQ(records.size(), 1u);
  const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(records[0].get());
  ASSERT_NE(hard, nullptr);
  EXPECT_EQ(hard->kind, 'f');
  EXPECT_EQ(hard->linkKey, 77u);
  EXPECT_EQ(hard->backLinks.size(), 2u);

  std::string path;
  // After the first byte come two length bytes, high byte first, and the path: 00 03 and "a/b".
  // The literal is split because the 'a' would otherwise be read as part of the hex escape.
  EXPECT_TRUE(DecodeLinkPayload(0, std::string("\x08\x00\x03" "a/b", 6), path));
  EXPECT_EQ(path, "a/b");
  // The length says 0x4000 = 16384 bytes, but none follow.
  EXPECT_FALSE(DecodeLinkPayload(0, std::string("\x08\x40\x00", 3), path));
  // An empty path can be a success, so only the return value tells it from a failure.
  EXPECT_TRUE(DecodeLinkPayload(0, "\x10", path));
  EXPECT_EQ(path, "");
  SidefileChunk sidefile;
  EXPECT_FALSE(ParseSidefileChunkName(link[0], sidefile));
}

// A hard-link original and its sidefiles as an earlier version wrote them:
// the original still comes back with its key and both back links.
TEST(LinkRecordGrouping, StoredSidefilesStillNameTheirBackLinks) {
  std::ifstream in(tavo::test::TestDataDir() + "/consolidation-corpus.json");
  const auto corpus = nlohmann::json::parse(in);
  for (const auto& item : corpus["sidefiles"]) {
    // Stored names are fixed text, not built by the present writers, so a reader change that
    // breaks existing objects shows up here even if writers and readers still agree with each
    // other.
    const std::vector<std::string> names = item["names"];
    RecordVector records;
    ASSERT_TRUE(GroupAttributeRecords(ListingOf(names), records, 0, "docs"));
    ASSERT_EQ(records.size(), 1u);
    const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(records[0].get());
    ASSERT_NE(hard, nullptr);
    EXPECT_EQ(hard->path, kRoot + std::string(item["original"]));
    EXPECT_EQ(hard->linkKey, uint64_t{item["linkKey"]});
    std::vector<std::string> expected;
    for (const std::string back : item["backLinks"]) expected.push_back(back);
    // Works on a copy because the record is const. Back links may begin with a slash that the
    // corpus leaves out, and their order does not matter, so the slash is removed and both lists
    // are sorted.
    std::vector<std::string> seen = hard->backLinks;
    for (std::string& b : seen)
      if (!b.empty() && b[0] == '/') b.erase(0, 1);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
  }
}

// A hidden folder seeded with garbage beside good link records: the good
// ones still group, and nothing is made of the garbage (odd texts, bad
// digits, a long link that lost one of its chunks).
TEST(LinkRecordGrouping, GarbageNamesLeaveTheGoodLinks) {
  const std::string folder = "dir/" + std::string(kHiddenMetadataFolder) + "/S/";
  std::vector<std::string> keys = BuildAttributeObjectNames("dir/good", "target", kLinkSymbolic, 0, false, 20, 1024);
  const auto longGood = BuildAttributeObjectNames("dir/long", std::string(900, 'x'), kLinkSymbolic, 0, false, 20, 1024);
  auto cut = BuildAttributeObjectNames("dir/cut", std::string(900, 'y'), kLinkSymbolic, 0, false, 20, 1024);
  // With at least three names, erasing index 1 takes one from the middle, so both the first and
  // the last name remain.
  ASSERT_GT(cut.size(), 2u);
  cut.erase(cut.begin() + 1);
  keys.insert(keys.end(), longGood.begin(), longGood.end());
  keys.insert(keys.end(), cut.begin(), cut.end());
  for (const char* junk : {"odd/bE8=", "digits/b!!~~", "short/b", "form/z0000", "/b", "deep/a/b/c"})
    keys.push_back(folder + junk);
  RecordVector records;
  (void)GroupAttributeRecords(ListingOf(keys), records, 0, "dir");
  // Only symbolic links with a target are collected; other records are passed over. Had the cut
  // link been joined from its remaining chunks, it would appear as a third entry and fail the
  // exact comparison.
  std::map<std::string, std::string> targets;
  for (const auto& r : records)
    if (AsLink(r) && !AsLink(r)->target.empty()) targets[r->path] = AsLink(r)->target;
  EXPECT_EQ(targets, (std::map<std::string, std::string>{{kRoot + "dir/good", "target"},
                                                         {kRoot + "dir/long", std::string(900, 'x')}}));
}
