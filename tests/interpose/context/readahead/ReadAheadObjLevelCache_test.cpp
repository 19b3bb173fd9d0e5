/*
 * Drives the read-ahead cache from outside, through listings, controls, command lines and opens,
 * with a fake source that records what gets opened ahead. Listings fill five orderings of the same
 * objects, a run of opens picks the ordering that explains it, and the files next in that ordering
 * are then opened in advance. A later open is a hit when its file is already held. File sets given
 * by a control or by the process's arguments fix the order without such a run. Fixture state such
 * as the command line and program name must be set before the first use of the cache that should
 * see it.
 */
#include "interpose/context/readahead/ReadAheadObjLevelCache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/EnvMap.h"
#include "tests/interpose/context/readahead/ReadAheadFakes.h"

namespace {

using Uris = std::vector<std::string>;

// The cache is built on first use, which lets a test prepare the source beforehand. After
// cache_.reset() the next use starts with an empty one over the same tree. The source is declared
// before the cache because the cache keeps a pointer to it and its files count into it.
class ReadAheadCacheTest : public ::testing::Test {
 protected:
  ListedTree& tree() { return source_.tree; }
  ReadAheadObjLevelCache& cache() {
    if (!cache_) cache_ = std::make_unique<ReadAheadObjLevelCache>(&source_, 4242);
    return *cache_;
  }
  // Opens a path the way the context does and says whether it was a hit.
  bool Open(const std::string& path) { return cache().getClientFile(path) != nullptr; }
  void List(const std::string& dir, const Uris& order) { cache().InsertToBatch(dir, ListingOf(tree(), dir, order)); }
  // The process's arguments as /proc shows them, each ended by a NUL.
  void CommandLine(const Uris& args) {
    source_.commandLine = scratch_ + "cmdline";
    std::ofstream out(source_.commandLine, std::ios::binary);
    for (const std::string& a : args) out << a << '\0';
  }
  void SetUp() override { std::filesystem::create_directories(scratch_); }
  void TearDown() override {
    // The cache goes first, while the scratch files still exist.
    cache_.reset();
    std::filesystem::remove_all(scratch_);
  }

  FakeReadAheadSource source_;
  std::unique_ptr<ReadAheadObjLevelCache> cache_;
  std::string scratch_ =
      (std::filesystem::temp_directory_path() / ("readahead-" + std::to_string(getpid()))).string() + "/";
};

// The listed folder heads each ordering. By inode sub (3), x (7) and a (9) follow; by name the
// files a and x come before the folder, or after it at position 4.
TEST_F(ReadAheadCacheTest, AListingFillsTheFiveOrderingsAndANewTreeDiscardsTheOld) {
  tree().Dir("s3://b/d");
  tree().File("s3://b/d/x", 7);
  tree().File("s3://b/d/a", 9);
  tree().Dir("s3://b/d/sub", 3);
  tree().File("s3://b/d/sub/s", 1);
  tree().Dir("s3://b/e");
  tree().File("s3://b/e/z", 1);
  List("s3://b/d/", {"x", "a", "sub"});
  const std::string d = "s3://b/d", x = d + "/x", a = d + "/a", sub = d + "/sub";
  EXPECT_EQ(cache().OrderingUris(0), (Uris{d, sub, x, a}));
  EXPECT_EQ(cache().OrderingUris(1), (Uris{d, a, x, sub}));
  EXPECT_EQ(cache().OrderingUris(4), (Uris{d, sub, a, x}));
  EXPECT_EQ(cache().OrderingUris(2), (Uris{d, x, a, sub}));
  EXPECT_EQ(cache().OrderingUris(3), (Uris{d, x, a, sub}));
  // The folder itself and its three children.
  EXPECT_EQ(cache().MapSize(), 4u);

  List("s3://b/d/", {"a", "x", "sub"});  // merged before: nothing changes
  EXPECT_EQ(cache().OrderingUris(2), (Uris{d, x, a, sub}));

  List("s3://b/d/sub/", {"s"});
  // The file s has inode 1, the smallest of all, yet stands right behind sub: children are placed
  // after their folder, not sorted into the whole.
  EXPECT_EQ(cache().OrderingUris(0), (Uris{d, sub, sub + "/s", x, a}));
  EXPECT_EQ(cache().OrderingUris(1), (Uris{d, a, x, sub, sub + "/s"}));
  EXPECT_EQ(cache().OrderingUris(2), (Uris{d, x, a, sub, sub + "/s"}));

  List("s3://b/e/", {"z"});
  EXPECT_EQ(cache().OrderingUris(1), (Uris{"s3://b/e", "s3://b/e/z"}));
  EXPECT_EQ(cache().MapSize(), 2u);
}

// Sorted by inode the names run c, e, a, d, b, f, g. Since f and g come last in the name, listing
// and inode orders alike, each case expects the same two files opened ahead, and only the order
// number tells the cases apart.
TEST_F(ReadAheadCacheTest, FiveOpensPickTheOrderingThatExplainsThemAndTheNextOpenHits) {
  tree().Dir("s3://b/d");
  const char* names[] = {"a", "c", "b", "e", "d", "f", "g"};
  const uint64_t ids[] = {3, 1, 5, 2, 4, 6, 7};
  for (int i = 0; i < 7; ++i) tree().File(std::string("s3://b/d/") + names[i], ids[i]);
  struct Case {
    Uris opens;
    int order;
  } cases[] = {
      {{"a", "b", "c", "d", "e"}, 1},  // name order
      {{"a", "c", "b", "e", "d"}, 2},  // listing order
      {{"c", "e", "a", "d", "b"}, 0},  // inode order
  };
  for (const Case& c : cases) {
    cache_.reset();
    source_.opened.clear();
    List("s3://b/d/", {"a", "c", "b", "e", "d", "f", "g"});
    // No ordering is chosen yet.
    EXPECT_EQ(cache().Order(), -1);
    // All five opens miss, as nothing is fetched before the order is known. The fifth settles it.
    for (const std::string& n : c.opens) EXPECT_FALSE(Open("s3://b/d/" + n)) << n;
    EXPECT_EQ(cache().Order(), c.order);
    EXPECT_EQ(source_.opened, (Uris{"s3://b/d/f", "s3://b/d/g"}));
    EXPECT_TRUE(Open("s3://b/d/f"));
  }
}

// The inodes fall from 9 to 5 and only the list at position 2 is filled, so arrival order is the
// one match. The first detection selects 2, and a repeat with 2 in force moves on to 3.
TEST(FileOrderTest, ArrivalOrderWithExpansionInForceHandsOverToThePlainOne) {
  auto map = std::make_shared<UriMap>();
  FileOrder order(map);
  std::deque<std::string> recent;
  for (int i = 0; i < 5; ++i) {
    std::string uri = "s3://b/" + std::to_string(i);
    order.lists_[2]->Append(map->Insert(std::make_unique<RemoteObjMeta>(uri, 9 - i, 0, false, 0)));
    recent.push_back(uri);
  }
  EXPECT_EQ(order.DetectOrder(recent), 1);
  EXPECT_EQ(order.order_, 2);
  EXPECT_EQ(order.DetectOrder(recent), 1);
  EXPECT_EQ(order.order_, 3);
  recent.pop_front();
  EXPECT_EQ(order.DetectOrder(recent), -1);  // four paths
}

TEST_F(ReadAheadCacheTest, FileSetControlPrefetchesEachPathEndedByTheSeparator) {
  for (int i = 1; i <= 3; ++i) tree().File("s3://b/" + std::to_string(i), i);
  ASSERT_EQ(cache().SetControl("fileset", "s3://b/1>s3://b/2>s3://b/3"), 0);
  EXPECT_EQ(source_.opened, (Uris{"s3://b/1", "s3://b/2"}));
  source_.opened.clear();
  ASSERT_EQ(cache().SetControl("fileset", "s3://b/1>/tavo/s3/b/2>s3://b/3>"), 0);
  EXPECT_EQ(source_.opened, (Uris{"s3://b/1", "s3://b/2", "s3://b/3"}));
  EXPECT_TRUE(Open("s3://b/1"));
  EXPECT_EQ(cache().Order(), 3);

  // A listing no longer changes anything once a file set is in force.
  tree().Dir("s3://b/d");
  // Merged as usual, this folder would have started a new tree.
  List("s3://b/d/", {});
  EXPECT_EQ(cache().Order(), 3);
}

TEST_F(ReadAheadCacheTest, AHitKeepsSixFilesBehindItAndClosesOlderOnes) {
  std::string set;
  for (int i = 1; i <= 10; ++i) {
    tree().File("s3://b/" + std::to_string(i), i);
    set += "s3://b/" + std::to_string(i) + ">";
  }
  ASSERT_EQ(cache().SetControl("fileset", set), 0);
  EXPECT_EQ(source_.opened.size(), 10u);
  EXPECT_TRUE(Open("s3://b/2"));  // one place on: nothing closed
  EXPECT_EQ(source_.closes, 0);
  // From 1 to 8 is seven places, one more than the six kept. Files 3 to 7 stay open although they
  // were passed over.
  EXPECT_TRUE(Open("s3://b/8"));  // seven places on: the first goes
  EXPECT_EQ(source_.closes, 1);
  EXPECT_FALSE(cache().HoldsFile("s3://b/1"));
  EXPECT_TRUE(cache().HoldsFile("s3://b/3"));
  cache_.reset();  // the cache closes what it still holds
  // Those left are 3 to 7, 9 and 10.
  EXPECT_EQ(source_.closes, 1 + 7);  // ten opened, one closed, two handed over
}

// Arguments that are not cloud files, such as "cat" and "-n", are passed over. With three files
// the set is opened ahead at the first open, so even that one hits. With two, the paths are only
// threaded and nothing is fetched.
TEST_F(ReadAheadCacheTest, CommandLineOfThreeCloudFilesIsTheFileSet) {
  for (int i = 1; i <= 3; ++i) tree().File("s3://b/" + std::to_string(i), i);
  CommandLine({"cat", "s3://b/1", "-n", "s3://b/2", "s3://b/3"});
  EXPECT_TRUE(Open("s3://b/1"));
  EXPECT_EQ(source_.opened, (Uris{"s3://b/1", "s3://b/2", "s3://b/3"}));
  EXPECT_EQ(cache().Order(), 2);

  cache_.reset();
  source_.opened.clear();
  CommandLine({"cat", "s3://b/1", "s3://b/2"});
  EXPECT_FALSE(Open("s3://b/1"));
  EXPECT_TRUE(source_.opened.empty());
  EXPECT_EQ(cache().OrderingUris(2), (Uris{"s3://b/1", "s3://b/2"}));
}

TEST_F(ReadAheadCacheTest, RsyncFileListUnderTheMountMapping) {
  tree().File("s3://b/base/src/x", 1);
  tree().File("s3://b/base/src/d/y", 2);
  std::ofstream(scratch_ + "L") << "./x\n./d/y\n";
  source_.program = "passfs";
  GetEnvMap().Set("QK_MOUNTPOINT", "/m", kEnvByProgram);
  GetEnvMap().Set("QK_MOUNTSUBDIR", "s3://b/base", kEnvByProgram);
  CommandLine({"rsync", "-a", "--files-from=" + scratch_ + "L", "/m/src", "/dst"});
  (void)Open("s3://b/base/src/x");
  // The settings are shared by the process, so they are removed before any check and cannot leak
  // into other tests. The cache has taken its own copy by now, as MountPoint shows.
  GetEnvMap().Unset("QK_MOUNTPOINT", kEnvByProgram);
  GetEnvMap().Unset("QK_MOUNTSUBDIR", kEnvByProgram);
  EXPECT_EQ(cache().MountPoint(), "/m");
  EXPECT_EQ(source_.opened, (Uris{"s3://b/base/src/x", "s3://b/base/src/d/y"}));

  // "x--files-from=" names no list.
  cache_.reset();
  source_.opened.clear();
  source_.program = "test";
  // The option must begin the argument. Otherwise the list is not read and nothing is opened
  // ahead.
  CommandLine({"rsync", "x--files-from=" + scratch_ + "L", "/tavo/s3/b/base/src", "/dst"});
  (void)Open("s3://b/base/src/x");
  EXPECT_TRUE(source_.opened.empty());
}

TEST_F(ReadAheadCacheTest, ControlsAndTheirBadValues) {
  tree().File("s3://b/1", 1);
  ASSERT_EQ(cache().SetControl("fileset", "s3://b/1>"), 0);
  ASSERT_EQ(cache().SetControl("disable", "1"), 0);
  // Disabling hides held files without closing them, so the same file hits again once read-ahead
  // is back on.
  EXPECT_FALSE(Open("s3://b/1"));
  // Both values switch read-ahead back on; "true" does not count as 1.
  for (const char* off : {"0", "true"}) {
    ASSERT_EQ(cache().SetControl("disable", "1"), 0);
    ASSERT_EQ(cache().SetControl("disable", off), 0);
    EXPECT_TRUE(cache().HoldsFile("s3://b/1"));
  }
  EXPECT_TRUE(Open("s3://b/1"));

  source_.poolRunning = 8;
  EXPECT_EQ(cache().SetControl("thread_count", "3"), 0);
  // The request for 3 is raised to the 8 threads already running.
  EXPECT_EQ(source_.poolMax, 8);
  // Leading blanks and trailing letters are accepted, and the number between them is used.
  EXPECT_EQ(cache().SetControl("thread_count", " 12x"), 0);
  EXPECT_EQ(source_.poolMax, 12);
  // Text without a number and a value beyond an int are refused.
  for (const char* bad : {"abc", "99999999999", ""}) EXPECT_EQ(cache().SetControl("thread_count", bad), -1) << bad;
  EXPECT_EQ(cache().SetControl("threads", "3"), -1);
  EXPECT_EQ(cache().SetControl("disabl", "1"), -1);
}

// Not even the listed folder gets an entry.
TEST_F(ReadAheadCacheTest, NoPopulateIgnoresListings) {
  tree().Dir("s3://b/d");
  tree().File("s3://b/d/a", 1);
  ASSERT_EQ(cache().SetControl("no_populate", "1"), 0);
  List("s3://b/d/", {"a"});
  EXPECT_EQ(cache().MapSize(), 0u);
}

// A listing is merged when the cache is next used: a control set after it
// must not reach back and change what it was merged under.
TEST_F(ReadAheadCacheTest, AListingBeforeNoPopulateIsStillMerged) {
  tree().Dir("s3://b/d");
  tree().File("s3://b/d/a", 1);
  tree().Dir("s3://b/d/e");
  tree().File("s3://b/d/e/z", 2);
  List("s3://b/d/", {"a", "e"});
  ASSERT_EQ(cache().SetControl("no_populate", "1"), 0);
  List("s3://b/d/e/", {"z"});
  // Folder e is known from the first listing, but its child z is not, because the second listing
  // came after the control.
  EXPECT_EQ(cache().OrderingUris(1), (Uris{"s3://b/d", "s3://b/d/a", "s3://b/d/e"}));
  EXPECT_EQ(cache().MapSize(), 3u);
}

// No listing is handed in, so the cache has to find the frames by itself. Inodes fall as the frame
// numbers rise (99 down to 90), so inode order cannot explain the opens.
TEST_F(ReadAheadCacheTest, NumberedFramesHitFromTheSixth) {
  tree().Dir("s3://b/f");
  tree().File("s3://b/f/notes.txt", 99);
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    snprintf(name, sizeof name, "s3://b/f/frame%04d.exr", i);
    tree().File(name, static_cast<uint64_t>(100 - i));
  }
  std::vector<bool> hits;
  for (int i = 1; i <= 10; ++i) {
    char name[32];
    snprintf(name, sizeof name, "s3://b/f/frame%04d.exr", i);
    hits.push_back(Open(name));
  }
  EXPECT_EQ(hits, (std::vector<bool>{false, false, false, false, false, true, true, true, true, true}));
}

// The five opens settle the order, and the next item is the folder f. Listing it fails, which
// disables the whole cache instead of skipping the folder.
TEST_F(ReadAheadCacheTest, AFailingExpansionSwitchesReadAheadOff) {
  tree().Dir("s3://b/d");
  for (const char* n : {"a", "b", "c", "d", "e"}) tree().File(std::string("s3://b/d/") + n, 10);
  tree().Dir("s3://b/d/f", 20);
  tree().File("s3://b/d/f/g", 21);
  List("s3://b/d/", {"a", "b", "c", "d", "e", "f"});
  tree().failing.insert("s3://b/d/f");
  for (const char* n : {"a", "b", "c", "d", "e"}) EXPECT_FALSE(Open(std::string("s3://b/d/") + n));
  EXPECT_TRUE(cache().Disabled());
  // Stays a miss, since the cache remains off.
  EXPECT_FALSE(Open("s3://b/d/f/g"));
}

// A bucket may hold an object "n" and objects under "n/": a listing can
// name n as a file and again as a folder. The folder's entry replaces the
// file's, and every ordering holds it once.
TEST_F(ReadAheadCacheTest, ANameListedAsFileAndAsFolderIsThreadedOnce) {
  tree().Dir("s3://b/d");
  tree().File("s3://b/d/a", 1);
  tree().File("s3://b/d/z", 3);
  DirEntryList listing = ListingOf(tree(), "s3://b/d/", {"a", "z"});
  // Both are inserted at index 1, so the one made last comes first: a, n as file, n as folder, z.
  for (bool dir : {true, false}) {  // the file first: the folder replaces it
    auto e = std::make_unique<NFSEntry>();
    e->name = "n";
    e->fileid = 2;
    e->attributes = std::make_unique<NFSFileAttrib>();
    e->attributes->type = dir ? NFS_DIR : NFS_REG;
    listing.insert(listing.begin() + 1, std::move(e));
  }
  cache().InsertToBatch("s3://b/d/", std::move(listing));
  const std::string d = "s3://b/d", a = d + "/a", n = d + "/n", z = d + "/z";
  EXPECT_EQ(cache().OrderingUris(0), (Uris{d, a, n, z}));
  // n stands behind z, so it is sorted as a folder.
  EXPECT_EQ(cache().OrderingUris(1), (Uris{d, a, z, n}));
  EXPECT_EQ(cache().OrderingUris(4), (Uris{d, n, a, z}));
  EXPECT_EQ(cache().OrderingUris(2), (Uris{d, a, n, z}));
  EXPECT_EQ(cache().MapSize(), 4u);
}

// Neither a hundred unknown cloud paths nor a local one may add entries; the map keeps just the
// folder and its file.
TEST_F(ReadAheadCacheTest, PathsTheCacheDoesNotKnowLeaveNothingBehind) {
  tree().Dir("s3://b/d");
  tree().File("s3://b/d/a", 1);
  List("s3://b/d/", {"a"});
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(Open("s3://b/other/" + std::to_string(i) + "x"));
  EXPECT_FALSE(Open("/local/file"));
  EXPECT_EQ(cache().MapSize(), 2u);
}

}  // namespace
