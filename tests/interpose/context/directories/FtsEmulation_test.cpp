/*
 * Runs the fts-style walk against two hosts: an in-memory tree whose calls can be counted, and the
 * real directory streams over a test-cloud folder. The walk reaches files only through the host's
 * Stat, OpenDirectory, ReadDirectory and CloseDirectory, so a test shapes the tree first, opens a
 * walk, reads until null and closes it. Most checks compare the sequence of paths and info codes.
 * Others look at what the fake recorded, its Stat count and opened paths, to show what the walk
 * did not touch.
 */
#include "interpose/context/directories/FtsEmulation.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "interpose/context/directories/DirectoryStreams.h"
#include "tests/support/ContextTestHost.h"
#include "tests/support/TestEnv.h"

namespace {

// An in-memory tree: paths are absolute, directories list their children
// in insertion order, and every call is counted.
class FakeTree : public FtsHost {
 public:
  struct Node {
    // A node is an empty regular file on device 1 unless changed; sharing one device lets a test
    // fake a cycle by copying just an inode number.
    mode_t mode = S_IFREG | 0644;
    ino_t ino = 0;
    dev_t dev = 1;
    std::vector<std::string> children;
    std::string target;  // symbolic links
    bool unreadable = false;
  };

  FakeTree() { Add("/", S_IFDIR | 0755); }
  // Parents must be added before their children, since indexing the map would otherwise create the
  // parent as a regular file. The returned reference stays valid through later additions because
  // std::map does not move its nodes, so tests may adjust a node afterwards.
  Node& Add(const std::string& path, mode_t mode) {
    Node& node = nodes_[path];
    node.mode = mode;
    node.ino = ++lastIno_;
    if (path != "/") {
      size_t slash = path.rfind('/');
      // For "/top/r" the last slash is at 4, giving parent "/top" and child "r"; for "/top" it is
      // at 0, where the cut would be empty, so "/" is named outright.
      nodes_[slash == 0 ? "/" : path.substr(0, slash)].children.push_back(path.substr(slash + 1));
    }
    return node;
  }
  Node& Dir(const std::string& path) { return Add(path, S_IFDIR | 0755); }
  Node& File(const std::string& path) { return Add(path, S_IFREG | 0644); }

  int stats = 0;
  std::vector<std::string> opened;

  int Stat(const char* path, struct stat* st, bool follow) override {
    ++stats;
    auto found = nodes_.find(path);
    // Follows one link only. A target without a node leaves the search at the end of the map, so a
    // dangling link fails with ENOENT below.
    if (found != nodes_.end() && follow && S_ISLNK(found->second.mode))
      found = nodes_.find(found->second.target);
    if (found == nodes_.end()) {
      errno = ENOENT;
      return -1;
    }
    std::memset(st, 0, sizeof *st);
    st->st_mode = found->second.mode;
    st->st_ino = found->second.ino;
    st->st_dev = found->second.dev;
    // A directory's link count is 2 plus one for each child directory, as on a traditional Unix
    // file system: "/top/r" with its one subdirectory reports 3.
    st->st_nlink = S_ISDIR(st->st_mode) ? 2 : 1;
    for (const auto& child : found->second.children)
      if (S_ISDIR(nodes_[Join(path, child)].mode)) ++st->st_nlink;
    return 0;
  }
  DIR* OpenDirectory(const char* path) override {
    // Recorded before the lookup, so failed attempts count as opened too.
    opened.push_back(path);
    auto found = nodes_.find(path);
    if (found == nodes_.end() || found->second.unreadable) {
      errno = found == nodes_.end() ? ENOENT : EACCES;
      return nullptr;
    }
    // The DIR* is really a Stream, so it may be passed only to this class's ReadDirectory and
    // CloseDirectory, never to the C library. The walk owns it until CloseDirectory deletes it.
    auto* stream = new Stream{std::string(path), 0, {}};
    return reinterpret_cast<DIR*>(stream);
  }
  // The record lives inside the stream, so each read overwrites the one before, as with the real
  // readdir. The end gives null and leaves errno alone.
  struct dirent* ReadDirectory(DIR* dir) override {
    auto* stream = reinterpret_cast<Stream*>(dir);
    const Node& node = nodes_[stream->path];
    if (stream->next >= node.children.size()) return nullptr;
    const std::string& name = node.children[stream->next++];
    std::memset(&stream->record, 0, sizeof stream->record);
    // The copy stops one byte short of the field, and the memset before it guarantees the closing
    // NUL.
    std::strncpy(stream->record.d_name, name.c_str(), sizeof stream->record.d_name - 1);
    mode_t mode = nodes_[Join(stream->path, name)].mode;
    stream->record.d_type = S_ISDIR(mode) ? DT_DIR : S_ISLNK(mode) ? DT_LNK : DT_REG;
    return &stream->record;
  }
  void CloseDirectory(DIR* dir) override { delete reinterpret_cast<Stream*>(dir); }

 private:
  struct Stream {
    std::string path;
    size_t next;
    struct dirent record;
  };
  static std::string Join(const std::string& dir, const std::string& name) {
    // The root already ends in a slash, so joining it the usual way would give "//top", which is
    // no key in the map.
    return dir == "/" ? "/" + name : dir + "/" + name;
  }
  std::map<std::string, Node> nodes_;
  ino_t lastIno_ = 0;
};

struct Visit {
  std::string path;
  int info;
  bool operator==(const Visit& o) const { return path == o.path && info == o.info; }
};
// Lets gtest print readable visits when two sequences differ.
std::ostream& operator<<(std::ostream& out, const Visit& v) {
  return out << "{" << v.path << ", " << v.info << "}";
}

// Roots are taken by value because the argument array needs writable strings. Both the strings and
// the array die on return, so the walk must not depend on them afterwards. No roots gives an array
// holding just the null.
FTS* Open(FtsHost& host, std::vector<std::string> roots, int options, FtsCompare compare = nullptr) {
  std::vector<char*> argv;
  for (auto& root : roots) argv.push_back(root.data());
  argv.push_back(nullptr);
  return FtsOpenBackEnd(host, argv.data(), options, compare);
}

// Copies each path at once, since the walk may change its path buffer on the next read. The walk
// stays open for the caller to close.
std::vector<Visit> WalkAll(FTS* walk) {
  std::vector<Visit> visits;
  while (FTSENT* p = FtsReadBackEnd(walk)) visits.push_back({p->fts_path, p->fts_info});
  return visits;
}

class FtsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("/top");
    tree_.Dir("/top/r");
    tree_.File("/top/r/f1");
    tree_.Dir("/top/r/sub");
    tree_.File("/top/r/sub/g");
    tree_.File("/top/r/f2");
  }
  FakeTree tree_;
};

TEST_F(FtsTest, PreorderAndPostorderInListingOrder) {
  FTS* walk = Open(tree_, {"/top/r"}, FTS_PHYSICAL);
  ASSERT_NE(walk, nullptr);
  FTSENT* root = FtsReadBackEnd(walk);
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->fts_name, "r");
  EXPECT_STREQ(root->fts_path, "/top/r");
  EXPECT_EQ(root->fts_level, 0);
  EXPECT_EQ(root->fts_info, FTS_D);
  std::vector<Visit> rest = WalkAll(walk);
  std::vector<Visit> expected = {{"/top/r/f1", FTS_F},   {"/top/r/sub", FTS_D},
                                 {"/top/r/sub/g", FTS_F}, {"/top/r/sub", FTS_DP},
                                 {"/top/r/f2", FTS_F},   {"/top/r", FTS_DP}};
  EXPECT_EQ(rest, expected);
  // A null from the read means either the end or a failure; errno 0 is what marks the end.
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(FtsCloseWalk(walk), 0);
}

TEST_F(FtsTest, SeedotCycleUnreadableAndLinks) {
  tree_.Dir("/top/r/.");  // listed by the directory, as a kernel listing would
  // A directory with the root's inode and device is a cycle.
  struct stat rootStat;
  ASSERT_EQ(tree_.Stat("/top/r", &rootStat, false), 0);
  // All nodes are on device 1, so taking over the root's inode number is enough to make this
  // directory look like its own ancestor.
  tree_.Dir("/top/r/back").ino = rootStat.st_ino;
  tree_.Dir("/top/r/locked").unreadable = true;
  FakeTree::Node& dangling = tree_.Add("/top/r/dangling", S_IFLNK | 0777);
  dangling.target = "/nowhere";

  FTS* walk = Open(tree_, {"/top/r"}, FTS_PHYSICAL | FTS_SEEDOT);
  ASSERT_NE(walk, nullptr);
  std::map<std::string, int> infos;
  FTSENT* back = nullptr;
  while (FTSENT* p = FtsReadBackEnd(walk)) {
    infos[p->fts_path] = p->fts_info;  // the last visit of each path
    if (p->fts_info == FTS_DC) {
      // Kept only for the null check after the loop; the entry itself may be gone by then, so it
      // must not be read there.
      back = p;
      EXPECT_EQ(p->fts_cycle->fts_level, 0);
    }
    if (p->fts_info == FTS_DNR) {
      EXPECT_EQ(p->fts_errno, EACCES);
    }
  }
  EXPECT_EQ(infos["/top/r/."], FTS_DOT);
  EXPECT_EQ(infos["/top/r/back"], FTS_DC);
  EXPECT_NE(back, nullptr);
  EXPECT_EQ(infos["/top/r/locked"], FTS_DNR);
  EXPECT_EQ(infos["/top/r/dangling"], FTS_SL);
  for (const auto& opened : tree_.opened) EXPECT_NE(opened, "/top/r/back");  // not descended
  FtsCloseWalk(walk);

  // Logical walk: the dangling link is FTS_SLNONE.
  walk = Open(tree_, {"/top/r/dangling"}, FTS_LOGICAL);
  // The root here is the link itself. Stat with follow fails because "/nowhere" has no node, yet
  // the link exists, which is what sets FTS_SLNONE apart from a missing file.
  FTSENT* p = FtsReadBackEnd(walk);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->fts_info, FTS_SLNONE);
  FtsCloseWalk(walk);
}

TEST_F(FtsTest, SkipAgainAndInstructionRange) {
  FTS* walk = Open(tree_, {"/top/r"}, FTS_PHYSICAL);
  std::vector<Visit> visits;
  while (FTSENT* p = FtsReadBackEnd(walk)) {
    visits.push_back({p->fts_path, p->fts_info});
    if (std::string(p->fts_path) == "/top/r/sub" && p->fts_info == FTS_D) {
      // Set at the preorder visit, before the children are read: "g" never appears, but the
      // directory still gets its FTS_DP visit.
      EXPECT_EQ(FtsSetInstruction(p, FTS_SKIP), 0);
    }
  }
  std::vector<Visit> expected = {{"/top/r", FTS_D},      {"/top/r/f1", FTS_F},
                                 {"/top/r/sub", FTS_D},  {"/top/r/sub", FTS_DP},
                                 {"/top/r/f2", FTS_F},   {"/top/r", FTS_DP}};
  EXPECT_EQ(visits, expected);
  for (const auto& opened : tree_.opened) EXPECT_NE(opened, "/top/r/sub");
  FtsCloseWalk(walk);

  FTSENT entry{};
  errno = 0;
  // Instructions run from 0 to FTS_SKIP, which is 4, so 5 is the first value past the range.
  // Refusal returns 1, not -1.
  EXPECT_EQ(FtsSetInstruction(&entry, 5), 1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(FtsSetInstruction(&entry, FTS_AGAIN), 0);
  EXPECT_EQ(entry.fts_instr, FTS_AGAIN);
}

TEST_F(FtsTest, NostatPhysicalUsesListingTypes) {
  FTS* walk = Open(tree_, {"/top/r"}, FTS_NOSTAT | FTS_PHYSICAL);
  ASSERT_NE(walk, nullptr);
  // Taken after the open, so that Stat calls made for the root are left out of the difference.
  int before = tree_.stats;
  std::map<std::string, int> infos;
  while (FTSENT* p = FtsReadBackEnd(walk)) {
    infos[p->fts_path] = p->fts_info;
    EXPECT_EQ(p->fts_statp, nullptr);
  }
  EXPECT_EQ(infos["/top/r/f1"], FTS_NSOK);
  EXPECT_EQ(infos["/top/r/sub/g"], FTS_NSOK);
  // The files are classified from the d_type the fake puts in each record, so they come back as
  // FTS_NSOK without a Stat call.
  EXPECT_EQ(tree_.stats - before, 1);  // only "sub", the one subdirectory
  FtsCloseWalk(walk);
}

TEST_F(FtsTest, PathsGrowPastTheFirstBuffer) {
  std::string deep = "/top/r/sub";
  std::vector<std::string> levels;
  for (int i = 0; i < 30; ++i) {
    // Each level adds 201 characters: 10 for "/top/r/sub" plus 30 times 201 is 6040, and "/leaf"
    // makes 6045. A single name of 200 still fits a directory entry.
    deep += "/" + std::string(200, static_cast<char>('a' + i % 26));
    tree_.Dir(deep);
    levels.push_back(deep);
  }
  tree_.File(deep + "/leaf");
  FTS* walk = Open(tree_, {"/top/r"}, FTS_PHYSICAL);
  bool sawLeaf = false;
  std::vector<std::string> postorder;
  while (FTSENT* p = FtsReadBackEnd(walk)) {
    if (p->fts_info == FTS_F && std::string(p->fts_name) == "leaf") {
      EXPECT_EQ(p->fts_path, deep + "/leaf");
      EXPECT_GT(std::strlen(p->fts_path), 4096u);
      sawLeaf = true;
    }
    if (p->fts_info == FTS_DP) postorder.push_back(p->fts_path);
  }
  EXPECT_TRUE(sawLeaf);
  // Entries held across the growth read their paths from the new buffer.
  ASSERT_GE(postorder.size(), levels.size());
  // Postorder leaves the deepest directory first, so postorder[0] is levels[29] and postorder[29]
  // is levels[0].
  for (size_t i = 0; i < levels.size(); ++i)
    EXPECT_EQ(postorder[i], levels[levels.size() - 1 - i]);
  EXPECT_EQ(postorder.back(), "/top/r");
  FtsCloseWalk(walk);
}

TEST_F(FtsTest, SortedRootsAndChildren) {
  // Swapping the two arguments reverses the order. The comparison orders the roots as well as each
  // directory's children, so "sub" comes before "f1" although it was passed second.
  auto descending = [](const FTSENT** a, const FTSENT** b) {
    return std::strcmp((*b)->fts_name, (*a)->fts_name);
  };
  FTS* walk = Open(tree_, {"/top/r/f1", "/top/r/sub"}, FTS_PHYSICAL, descending);
  std::vector<Visit> visits = WalkAll(walk);
  std::vector<Visit> expected = {{"/top/r/sub", FTS_D}, {"/top/r/sub/g", FTS_F},
                                 {"/top/r/sub", FTS_DP}, {"/top/r/f1", FTS_F}};
  EXPECT_EQ(visits, expected);
  FtsCloseWalk(walk);

  walk = Open(tree_, {"/top/r"}, FTS_PHYSICAL, descending);
  visits = WalkAll(walk);
  ASSERT_GE(visits.size(), 3u);
  EXPECT_EQ(visits[1].path, "/top/r/sub");
  FtsCloseWalk(walk);
}

TEST_F(FtsTest, OpenFailuresAndEmptyWalks) {
  errno = 0;
  EXPECT_EQ(Open(tree_, {"/top/r"}, 0x100), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  // One bad root fails the whole open, even though "/top/r" exists.
  EXPECT_EQ(Open(tree_, {"/top/r", ""}, FTS_PHYSICAL), nullptr);
  EXPECT_EQ(errno, ENOENT);

  FTS* walk = Open(tree_, {}, FTS_PHYSICAL);
  ASSERT_NE(walk, nullptr);
  // A stale error is planted to show that reading past the end clears errno.
  errno = EBADF;
  EXPECT_EQ(FtsReadBackEnd(walk), nullptr);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(FtsCloseWalk(walk), 0);

  // Closing in the middle frees what is still held.
  walk = Open(tree_, {"/top/r", "/top/r/sub"}, FTS_PHYSICAL);
  (void)FtsReadBackEnd(walk);
  (void)FtsReadBackEnd(walk);
  // Two reads have returned "/top/r" and "f1", so the siblings of "f1" and the whole second root
  // are still waiting.
  EXPECT_EQ(FtsCloseWalk(walk), 0);
}

// The walk over the directory streams and the test back end, as the
// context runs it for a program.
class StreamsFtsHost : public FtsHost {
 public:
  // Stat and the streams share one test host, held by reference, so the host must outlive this
  // object.
  explicit StreamsFtsHost(ContextTestHost& host) : host_(host), streams_(host) {}
  int Stat(const char* path, struct stat* st, bool follow) override {
    return host_.Aggregate().stat(path, st, follow, nullptr);
  }
  DIR* OpenDirectory(const char* path) override { return streams_.Open(-1, path, false, 0); }
  struct dirent* ReadDirectory(DIR* dir) override { return streams_.Readdir(dir); }
  void CloseDirectory(DIR* dir) override { streams_.Closedir(dir); }

 private:
  ContextTestHost& host_;
  DirectoryStreams streams_;
};

TEST(FtsOverStreams, WalksATestCloudFolder) {
  tavo::test::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
  std::ofstream(tmp / "d/x") << "1";
  std::ofstream(tmp / "y") << "2";
  ContextTestHost host;
  StreamsFtsHost fts(host);
  std::string root = "testLocal://?" + tmp.path();
  FTS* walk = Open(fts, {root}, FTS_PHYSICAL);
  ASSERT_NE(walk, nullptr);
  std::map<std::string, int> infos;
  while (FTSENT* p = FtsReadBackEnd(walk)) infos[p->fts_path] = p->fts_info;
  EXPECT_EQ(infos[root], FTS_DP);
  EXPECT_EQ(infos[root + "/d"], FTS_DP);
  EXPECT_EQ(infos[root + "/d/x"], FTS_F);
  EXPECT_EQ(infos[root + "/y"], FTS_F);
  // Just the root, "d", "d/x" and "y". The streams also list "." and "..", which the walk drops
  // because FTS_SEEDOT is not set.
  EXPECT_EQ(infos.size(), 4u);
  FtsCloseWalk(walk);
}

}  // namespace
