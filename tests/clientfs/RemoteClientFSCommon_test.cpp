// The shared tree move over a file system in memory: the count it
// returns, directories made with the source's attributes, files by the
// file system's move and links by the link mover, the source directories
// removed children first, and what a failure leaves (no source directory
// removed, a negative count, the failing step's errno). The listing
// queue's outstanding count is tested on its own: a listing that queues a
// child after the dispatcher saw an empty queue must not end the listing.
#include "clientfs/RemoteClientFSCommon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/MemoryCloudFS.h"

namespace {

using namespace RemoteClientFSCommon;

// The calls the tree move makes, each guarded for the pool's threads.
class TreeFS : public MemoryCloudFS {
 public:
  int stat(const char* path, struct stat* st, bool, bool*) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = dirs.find(path);
    if (it == dirs.end()) {
      errno = ENOENT;
      return -1;
    }
    *st = {};
    st->st_mode = S_IFDIR | it->second;
    st->st_uid = 501;
    st->st_gid = 20;
    st->st_mtim.tv_sec = 1700000000;
    st->st_mtim.tv_nsec = 5000;
    return 0;
  }
  int mkdir(const char* path, mode_t mode) override {
    std::lock_guard<std::mutex> lock(mutex);
    made[path] = mode;
    return 0;
  }
  bool setAttr(const char* path, const NFSSetAttrib& change) override {
    std::lock_guard<std::mutex> lock(mutex);
    changes[path].push_back(Change{change, moves.size()});
    return true;
  }
  int rmdir(const char* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    removed.push_back(path);
    return 0;
  }
  int move(const std::string& from, const std::string& to, int reserved, bool updateCache,
           bool noReplace) override {
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(reserved, 0);
    EXPECT_TRUE(updateCache);
    EXPECT_FALSE(noReplace);
    if (from == failingMove) {
      errno = EACCES;
      return -1;
    }
    moves[from] = to;
    return 0;
  }

  std::mutex mutex;
  std::map<std::string, mode_t> dirs;  // stat'able source directories
  std::map<std::string, mode_t> made;
  struct Change {
    NFSSetAttrib attributes;
    size_t movesBefore;  // the files moved when it was made
  };
  std::map<std::string, std::vector<Change>> changes;
  std::vector<std::string> removed;
  std::map<std::string, std::string> moves;
  std::string failingMove;
};

// A bucket tree: directory path -> its records.
struct Tree {
  std::map<std::string, CloudList::RecordList> listings;
  std::set<std::string> unlistable;

  void Dir(const std::string& path) { listings[path]; }
  void Add(const std::string& dir, char kind, const std::string& name) {
    std::string path = dir + name + (kind == CloudList::kDirectory ? "/" : "");
    listings[dir].push_back(CloudList::MakeTransportRecord(kind, path, name, "", 1, 0));
    if (kind == CloudList::kDirectory) listings[path];
  }
  DirLister Lister() {
    return [this](const std::string& path, CloudList::RecordList* records) {
      std::this_thread::yield();
      if (unlistable.count(path) || !listings.count(path)) return -1;
      *records = listings.at(path);
      return 0;
    };
  }
};

class TreeMoveTest : public ::testing::Test {
 protected:
  // The 3 directories and 10 entries of the usual example, 2 of them links.
  void SmallTree() { SmallTree(fs_, tree_); }
  static void SmallTree(TreeFS& fs_, Tree& tree_) {
    tree_.Dir("mem://b/d/");
    for (int i = 0; i < 4; ++i) tree_.Add("mem://b/d/", CloudList::kFile, "f" + std::to_string(i));
    tree_.Add("mem://b/d/", CloudList::kDirectory, "e");
    tree_.Add("mem://b/d/", CloudList::kDirectory, "g");
    for (int i = 0; i < 3; ++i) tree_.Add("mem://b/d/e/", CloudList::kFile, "f" + std::to_string(i));
    tree_.Add("mem://b/d/e/", CloudList::kSymlink, "s");
    tree_.Add("mem://b/d/g/", CloudList::kHardLinkFile, "h");
    tree_.Add("mem://b/d/g/", CloudList::kFile, "f");
    fs_.dirs = {{"mem://b/d/", 0750}, {"mem://b/d/e/", 0700}, {"mem://b/d/g/", 0755}};
  }
  int64_t Move() { return Move(fs_, tree_); }
  int64_t Move(TreeFS& fs, Tree& tree) {
    return MoveTree("mem://b/d/", "mem://b/n/", fs, tree.Lister(),
                    [this](const CloudList::RecordPtr& record, const std::string& to) {
                      std::lock_guard<std::mutex> lock(linksMutex_);
                      links_[record->path] = to;
                      return 0;
                    });
  }

  TreeFS fs_;
  Tree tree_;
  std::mutex linksMutex_;
  std::map<std::string, std::string> links_;
};

TEST(ReplacePathPrefix, Table) {
  struct {
    const char* path;
    const char* from;
    const char* to;
    const char* expected;
  } cases[] = {
      {"s3://b/d/f", "s3://b/d/", "s3://c/n/", "s3://c/n/f"},
      {"s3://b/d/", "s3://b/d/", "s3://b/n/", "s3://b/n/"},
      {"s3://b/x/f", "s3://b/d/", "s3://b/n/", "s3://b/x/f"},
      {"f", "", "s3://b/n/", "s3://b/n/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPrefix(c.path, c.from, c.to), c.expected) << c.path;
}

// The dispatcher found the queue empty while a listing was still running;
// the child that listing queued afterwards used to be dropped.
TEST(DirQueue, ChildQueuedAfterTheQueueRanEmptyIsTaken) {
  DirQueue queue;
  FileList entries;
  queue.Push({"root/", &entries});
  ASSERT_TRUE(queue.Take().has_value());
  std::promise<void> waiting;
  std::thread listing([&] {
    waiting.get_future().wait();
    queue.Push({"root/child/", &entries});
    queue.Done();
  });
  std::future<std::optional<DirQueueEntry>> next = std::async(std::launch::async, [&] { return queue.Take(); });
  waiting.set_value();
  std::optional<DirQueueEntry> child = next.get();
  listing.join();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->path, "root/child/");
  queue.Done();
  EXPECT_FALSE(queue.Take().has_value());
}

TEST_F(TreeMoveTest, MovesEveryEntryAndRemovesTheSourceDirectories) {
  SmallTree();
  EXPECT_EQ(Move(), 13);
  EXPECT_EQ(fs_.moves.size(), 8u);
  EXPECT_EQ(fs_.moves["mem://b/d/e/f2"], "mem://b/n/e/f2");
  EXPECT_EQ(links_.size(), 2u) << "links go to the link mover, never to the copy";
  EXPECT_EQ(links_["mem://b/d/e/s"], "mem://b/n/e/s");
  EXPECT_EQ(links_["mem://b/d/g/h"], "mem://b/n/g/h");
  ASSERT_EQ(fs_.made.size(), 3u);
  EXPECT_EQ(fs_.made["mem://b/n/e/"], 0700u);
  // The new directory gets the source's attributes as it is made, and its
  // times again once every file landed (each touched it).
  const auto& changes = fs_.changes["mem://b/n/"];
  ASSERT_EQ(changes.size(), 2u);
  const NFSSetAttrib& change = changes[0].attributes;
  EXPECT_EQ(change.mode, 0750);
  EXPECT_EQ(change.uid, 501);
  EXPECT_EQ(change.gid, 20);
  EXPECT_EQ(change.mtimeSeconds, 1700000000);
  EXPECT_EQ(change.mtimeNanoseconds, 5000u);
  EXPECT_EQ(change.size, -1);
  const NFSSetAttrib& times = changes[1].attributes;
  EXPECT_EQ(changes[1].movesBefore, 8u);
  EXPECT_EQ(times.mode, -1);
  EXPECT_EQ(times.uid, -1);
  EXPECT_EQ(times.mtimeSeconds, 1700000000);
  EXPECT_EQ(times.mtimeNanoseconds, 5000u);
  // Children before their parent.
  ASSERT_EQ(fs_.removed.size(), 3u);
  EXPECT_EQ(fs_.removed.back(), "mem://b/d/");
}

TEST_F(TreeMoveTest, EmptyDirectoryCountsOne) {
  tree_.Dir("mem://b/d/");
  fs_.dirs = {{"mem://b/d/", 0711}};
  EXPECT_EQ(Move(), 1);
  EXPECT_EQ(fs_.made["mem://b/n/"], 0711u);
  EXPECT_EQ(fs_.removed, std::vector<std::string>{"mem://b/d/"});
}

// Failures: no source directory is removed, the result is negative and
// errno is the failing step's.
TEST_F(TreeMoveTest, FailuresKeepTheSourceDirectories) {
  struct {
    const char* what;
    std::string failingMove;
    std::string unlistable;
    std::string unstatable;
    int error;
  } cases[] = {
      {"a file's copy", "mem://b/d/e/f1", "", "", EACCES},
      {"a subdirectory's listing", "", "mem://b/d/g/", "", 0},
      {"a directory's stat", "", "", "mem://b/d/g/", ENOENT},
  };
  for (const auto& c : cases) {
    TreeFS fs;
    Tree tree;
    SmallTree(fs, tree);
    fs.failingMove = c.failingMove;
    if (!c.unlistable.empty()) tree.unlistable.insert(c.unlistable);
    if (!c.unstatable.empty()) fs.dirs.erase(c.unstatable);
    errno = 0;
    int64_t result = Move(fs, tree);
    EXPECT_LT(result, 0) << c.what;
    EXPECT_TRUE(fs.removed.empty()) << c.what;
    if (c.error != 0) {
      EXPECT_EQ(errno, c.error) << c.what;
    }
    EXPECT_NE(errno, 0) << c.what;
  }
}

// An unlistable subdirectory used to be moved empty and the rename
// reported success with its files still under the old name.
TEST_F(TreeMoveTest, UnlistableSubdirectoryMovesNothing) {
  SmallTree();
  tree_.unlistable.insert("mem://b/d/e/");
  EXPECT_EQ(Move(), -1);
  EXPECT_TRUE(fs_.moves.empty());
  EXPECT_TRUE(fs_.made.empty());
}

// Many listings queueing children at once: every directory is listed and
// every file moved exactly once.
TEST_F(TreeMoveTest, WideAndDeepTreeIsMovedWhole) {
  std::string dir = "mem://b/d/";
  tree_.Dir(dir);
  fs_.dirs[dir] = 0755;
  int files = 0;
  for (int depth = 0; depth < 6; ++depth) {
    for (int i = 0; i < 8; ++i) {
      tree_.Add(dir, CloudList::kDirectory, "w" + std::to_string(i));
      fs_.dirs[dir + "w" + std::to_string(i) + "/"] = 0755;
      tree_.Add(dir + "w" + std::to_string(i) + "/", CloudList::kFile, "f");
      ++files;
    }
    tree_.Add(dir, CloudList::kDirectory, "deeper");
    dir += "deeper/";
    fs_.dirs[dir] = 0755;
  }
  const int64_t dirs = static_cast<int64_t>(fs_.dirs.size());
  EXPECT_EQ(Move(), dirs + files);
  EXPECT_EQ(fs_.moves.size(), static_cast<size_t>(files));
  EXPECT_EQ(fs_.removed.size(), static_cast<size_t>(dirs));
}

}  // namespace
