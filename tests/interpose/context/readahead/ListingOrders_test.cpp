/*
 * Tests the orderings that thread listed objects into linked lists, the name sort behind them, and
 * the map that owns the objects. CreateOrdering picks a rule by position, Append applies it to one
 * entry at a time, and Uris reads the resulting chain back. The lists link entries that a UriMap
 * holds, so the map has to stay alive as long as a list is read. Folder expansion runs against the
 * in-memory tree, which can also be told to fail.
 */
#include "interpose/context/readahead/ListingOrders.h"

#include <gtest/gtest.h>

#include "tests/interpose/context/readahead/ReadAheadFakes.h"

namespace {

struct Item {
  const char* name;
  uint64_t inode;
  bool dir;
};

// The caller supplies the map so that the entries outlive the list, which only links them.
std::vector<std::string> AppendAll(int position, const std::vector<Item>& items, UriMap& keep) {
  auto list = CreateOrdering(nullptr, nullptr, position);
  for (const Item& i : items) list->Append(keep.Insert(std::make_unique<RemoteObjMeta>(i.name, i.inode, 0, i.dir, 0)));
  return list->Uris();
}

// Position 0 takes an entry only if its inode is larger than the last one threaded: after 5, the 3
// is dropped, 7 joins, and 7b with the same inode 7 is dropped. Positions 1 and 4 differ only in
// whether files or directories come first.
TEST(ListingOrdersTest, EachOrderingThreadsItsOwnRule) {
  const std::vector<Item> mixed = {{"a", 1, false}, {"D", 2, true}, {"b", 3, false}, {"E", 4, true}};
  struct Case {
    int position;
    std::vector<Item> items;
    std::vector<std::string> expected;
  } cases[] = {
      {0, {{"5", 5, false}, {"3", 3, false}, {"7", 7, false}, {"7b", 7, false}}, {"5", "7"}},
      {1, mixed, {"a", "b", "D", "E"}},
      {4, mixed, {"D", "E", "a", "b"}},
      {2, mixed, {"a", "D", "b", "E"}},
  };
  for (const Case& c : cases) {
    // A fresh map for each case, since the names a, b, D and E recur.
    UriMap keep;
    EXPECT_EQ(AppendAll(c.position, c.items, keep), c.expected) << "position " << c.position;
  }
}

TEST(ListingOrdersTest, NamesOfTheFivePositions) {
  const char* names[] = {"inode", "lexico", "FIFO", "FIFO", "lexico-dirs-first"};
  for (int p = 0; p < 5; ++p) EXPECT_EQ(CreateOrdering(nullptr, nullptr, p)->Name(), names[p]);
  EXPECT_EQ(CreateOrdering(nullptr, nullptr, 5), nullptr);
  EXPECT_EQ(CreateOrdering(nullptr, nullptr, 3)->kind_, 2);  // shares the arrival link
}

// A directory sorts as if its name ended in a slash. In ASCII "." is 0x2E, "/" is 0x2F and "0" is
// 0x30, which puts a.txt before directory a and a0 after it.
TEST(ListingOrdersTest, NameKeyPutsFileBeforeLongerNameBeforeDirectory) {
  ListedTree tree;
  tree.Dir("s3://b/d");
  tree.Dir("s3://b/d/a");
  tree.File("s3://b/d/a.txt", 1);
  tree.File("s3://b/d/b", 2);
  std::vector<std::unique_ptr<NFSEntry>> items;
  auto item = [&](const char* name, bool dir) {
    auto e = std::make_unique<NFSEntry>();
    e->name = name;
    e->attributes = std::make_unique<NFSFileAttrib>();
    e->attributes->type = dir ? NFS_DIR : NFS_REG;
    items.push_back(std::move(e));
  };
  item("a", true);
  item("\xc3\xa9", false);  // bytes compare unsigned: after every ASCII name
  item("a0", false);
  item("a.txt", false);
  item("a", false);
  // Sorting pointers leaves the items in place, so the checks can tell file a from directory a by
  // address.
  std::vector<const NFSEntry*> view;
  for (auto& e : items) view.push_back(e.get());
  SortByName(view);
  ASSERT_EQ(view.size(), 5u);
  EXPECT_EQ(view[0], items[4].get());  // file a
  EXPECT_EQ(view[1], items[3].get());  // a.txt
  EXPECT_EQ(view[2], items[0].get());  // directory a, compared as "a/"
  EXPECT_EQ(view[3], items[2].get());  // a0: "0" follows "/"
  EXPECT_EQ(view[4], items[1].get());
}

TEST(ListingOrdersTest, ExpansionAddsChildrenAndKeepsTheMapsEntryForKnownUris) {
  ListedTree tree;
  tree.Dir("s3://b/dir");
  tree.File("s3://b/dir/y", 9);
  tree.File("s3://b/dir/x", 4);
  auto map = std::make_shared<UriMap>();
  RemoteObjMeta* known = map->Insert(std::make_unique<RemoteObjMeta>("s3://b/dir/y", 9, 0, false, 0));
  auto list = CreateOrdering(nullptr, map, 0);
  auto target = list->NewInstance(map, true);
  std::string dir = "s3://b/dir";
  ASSERT_EQ(list->ExpandDirectory(dir, *target, &tree), 0);
  // The call writes the trailing slash back into the caller's string.
  EXPECT_EQ(dir, "s3://b/dir/");
  EXPECT_EQ(target->Uris(), (std::vector<std::string>{"s3://b/dir/x", "s3://b/dir/y"}));
  // The duplicate y is threaded, but lookups still find the first entry,
  // and the map frees the duplicate with itself.
  EXPECT_EQ(map->Find("s3://b/dir/y"), known);
  // The tail is the second entry for y, the one with the largest inode (9 after 4).
  EXPECT_NE(target->tail_, known);
  EXPECT_EQ(map->AsideCount(), 1u);
  map->CloseEntries();
  EXPECT_EQ(map->AsideCount(), 0u);

  // The tree strips trailing slashes before it looks here, so this key matches although dir now
  // ends in one.
  tree.failing.insert("s3://b/dir");
  auto other = list->NewInstance(map, true);
  EXPECT_EQ(list->ExpandDirectory(dir, *other, &tree), -1);
  EXPECT_EQ(other->head_, nullptr);
}

// A failed lookup must not grow the map. Replace has to close the file held by the entry it
// displaces; here the counter shows that this happened before Replace returned.
TEST(UriMapTest, LookupsLeaveNoSlotAndReplaceClosesTheOldFile) {
  UriMap map;
  EXPECT_EQ(map.Find("s3://b/none"), nullptr);
  EXPECT_EQ(map.Size(), 0u);
  RemoteObjMeta* old = map.Insert(std::make_unique<RemoteObjMeta>("s3://b/k", 1, 0, false, 0));
  int closes = 0;
  old->file = std::make_unique<CountedFile>("s3://b/k", "", O_RDONLY, &closes);
  map.Replace(std::make_unique<RemoteObjMeta>("s3://b/k", 1, 0, true, 0));
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(map.Find("s3://b/k")->isDir);
  EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
