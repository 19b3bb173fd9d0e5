#include "cloud/client/TransportRecord.h"

#include <gtest/gtest.h>

#include "common/CityHash.h"

namespace {

using namespace CloudList;

uint64_t TopBytes(uint64_t key) { return key >> 48; }

TEST(TransportRecordTest, NameLosesExactlyOneTrailingSlash) {
  EXPECT_EQ(MakeTransportRecord('D', "s3://b/d/", "d/", "", 0, 0)->name, "d");
  EXPECT_EQ(MakeTransportRecord('D', "s3://b/d//", "d//", "", 0, 0)->name, "d/");
  EXPECT_EQ(MakeTransportRecord('D', "s3://b/", "", "", 0, 0)->name, "");
  // path and etag are kept as given
  auto record = MakeTransportRecord('F', "s3://b/x/", "x", "\"e/\"", 5, 7);
  EXPECT_EQ(record->path, "s3://b/x/");
  EXPECT_EQ(record->etag, "\"e/\"");
}

TEST(TransportRecordTest, SortKeyTopBytesAreTheBaseNamesFirstTwoCharacters) {
  struct Case {
    const char* path;
    uint64_t top;
  } cases[] = {
      {"s3://b/d/ab", ('a' << 8) | 'b'},
      {"s3://b/d/ab/", ('a' << 8) | 'b'},  // a directory's own "/" is skipped
      {"s3://b/d/a/", 'a' << 8},           // the second byte is its "/": 0
      {"s3://b/d/a", 'a' << 8},            // beyond the end: 0
      {"xy", ('x' << 8) | 'y'},            // no "/" at all
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TopBytes(MakeTransportRecord('F', c.path, "", "", 0, 9)->SortKey()), c.top) << c.path;
  }
  // The low 48 bits mix the path hash with the modification time, so a
  // file and a directory of the same base name still differ.
  auto file = MakeTransportRecord('F', "s3://b/d/ab", "ab", "", 0, 1234);
  auto dir = MakeTransportRecord('D', "s3://b/d/ab/", "ab", "", 0, 1234);
  EXPECT_NE(file->SortKey(), dir->SortKey());
  const std::string path = "s3://b/d/ab";
  EXPECT_EQ(file->SortKey() & 0xFFFFFFFFFFFFull,
            (CityHash64(path.data(), path.size()) ^ 1234) & 0xFFFFFFFFFFFFull);
}

TEST(TransportRecordTest, HardLinkNamesShareTheirLinkKey) {
  TransportStat st;
  st.mode = 0100644;
  auto one = MakeTransportRecordHardLink("s3://b/x", "x", "", 1, st, "", false, false, 77, {});
  auto two = MakeTransportRecordHardLink("s3://b/y/z", "z", "", 2, st, "", false, false, 77, {});
  EXPECT_EQ(one->SortKey(), 77u);
  EXPECT_EQ(two->SortKey(), 77u);
  EXPECT_EQ(one->GetLinkKey(), 77u);
  // Without a link key a hard-link name keys like any record.
  auto plain = MakeTransportRecordHardLink("s3://b/x", "x", "", 1, st, "", false, false, 0, {});
  EXPECT_EQ(plain->SortKey(), MakeTransportRecord('F', "s3://b/x", "x", "", 0, 1)->SortKey());
  EXPECT_EQ(MakeTransportRecord('F', "s3://b/x", "x", "", 0, 1)->GetLinkKey(), 0u);

  // A number kept with a name's attributes is its key, whatever its path
  // and time; a hard link's own key comes first.
  TransportStat kept = st;
  kept.inode = 0x8000'0000'8000'0042;
  EXPECT_EQ(MakeTransportRecordStat('F', "s3://b/moved", "moved", "", 9, kept)->SortKey(), kept.inode);
  EXPECT_EQ(MakeTransportRecordStat('D', "s3://b/d/", "d", "", 9, kept)->GetLinkKey(), kept.inode);
  EXPECT_EQ(MakeTransportRecordHardLink("s3://b/x", "x", "", 1, kept, "", false, false, 77, {})->SortKey(), 77u);
  EXPECT_EQ(MakeTransportRecordHardLink("s3://b/x", "x", "", 1, kept, "", false, false, 0, {})->SortKey(), kept.inode);

  struct KindCase {
    bool isSymlink, isOriginal;
    char kind;
  } kinds[] = {{false, false, 'H'}, {true, false, 'h'}, {false, true, 'f'}, {true, true, 's'}};
  for (const KindCase& k : kinds) {
    auto record = MakeTransportRecordHardLink("s3://b/x", "x", "", 0, st, "t", k.isSymlink,
                                              k.isOriginal, 1, {"s3://b/y"});
    EXPECT_EQ(record->kind, k.kind);
    EXPECT_EQ(record->backLinks, std::vector<std::string>{"s3://b/y"});
  }
  EXPECT_TRUE(IsHardLinkName('H') && IsHardLinkName('h') && !IsHardLinkName('f'));
}

TEST(TransportRecordTest, DefaultModes) {
  auto withMode = [](char kind, uint32_t mode) {
    TransportStat st;
    st.mode = mode;
    return MakeTransportRecordStat(kind, "s3://b/x", "x", "", 0, st);
  };
  EXPECT_EQ(DefaultModeForRecord(*withMode('D', 0)), 040777u);
  EXPECT_EQ(DefaultModeForRecord(*withMode('h', 0xFFFFFFFF)), 0120777u);
  EXPECT_EQ(DefaultModeForRecord(*withMode('F', 0100644)), 0100644u);
  struct Case {
    char kind;
    uint32_t mode;
  } plain[] = {{'S', 0120777}, {'s', 0120777}, {'D', 040777}, {'F', 0100777},
               {'U', 0100777}, {'H', 0100777}, {'f', 0100777}, {'?', 0100777}};
  for (const Case& c : plain)
    EXPECT_EQ(DefaultModeForRecord(*MakeTransportRecord(c.kind, "p", "n", "", 0, 0)), c.mode)
        << c.kind;
}

TEST(TransportRecordTest, StatDataOnlyWithAMode) {
  TransportStat st;
  st.size = 42;  // mode 0: no stat data, but the size is the block's
  auto record = MakeTransportRecordStat('F', "s3://b/x", "x", "", 0, st);
  EXPECT_FALSE(record->hasStat);
  EXPECT_EQ(record->GetStat(), nullptr);
  EXPECT_EQ(record->size, 42u);

  st.mode = 0100600;
  auto withStat = MakeTransportRecordStat('F', "s3://b/x", "x", "", 0, st);
  ASSERT_NE(withStat->GetStat(), nullptr);
  withStat->SetSize(7);
  EXPECT_EQ(withStat->size, 7u);
  EXPECT_EQ(withStat->GetStat()->size, 7u);

  auto link = MakeTransportRecordSymlink("s3://b/l", "l", "", 0, "../target");
  EXPECT_EQ(link->kind, 'S');
  EXPECT_EQ(link->size, 9u);  // the target's length, as lstat reports
  EXPECT_EQ(link->GetStat(), nullptr);
  EXPECT_EQ(link->stat.size, 0u);
}

TEST(TransportRecordTest, PackedNameLists) {
  EXPECT_EQ(PackNameList({}), std::string(1, '\0'));
  EXPECT_EQ(PackedNameListSize({}), 1u);
  const std::string packed = PackNameList({"a", "bc"});
  EXPECT_EQ(packed, std::string("a\0bc\0\0", 6));
  EXPECT_EQ(PackedNameListSize({"a", "bc"}), 6u);
  EXPECT_EQ(UnpackNameList(packed), (std::vector<std::string>{"a", "bc"}));
  // Reading stops at the first empty name.
  EXPECT_EQ(UnpackNameList(std::string("a\0\0b\0", 5)), std::vector<std::string>{"a"});
}

}  // namespace
