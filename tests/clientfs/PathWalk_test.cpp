#include "clientfs/PathWalk.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "clientfs/SelectClientFSImpl.h"
#include "tests/clientfs/FakeRemoteFS.h"
#include "tests/support/TestEnv.h"

namespace {

// A router with fake "s3" and "gs" back ends whose links the tests set, and
// a local folder with symbolic links.
class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s3 = std::make_unique<FakeRemoteFS>("s3");
    auto gs = std::make_unique<FakeRemoteFS>("gs");
    s3_ = s3.get();
    gs_ = gs.get();
    router_.AddSchemeIfAbsent(std::move(s3));
    router_.AddSchemeIfAbsent(std::move(gs));
    ASSERT_EQ(mkdir((tmp_ / "dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp_ / "dir/f").c_str(), 0755), 0);
  }
  void Link(const std::string& name, const std::string& text) {
    ASSERT_EQ(symlink(text.c_str(), (tmp_ / name).c_str()), 0) << name;
  }
  std::string Walk(const std::string& path, int flags, int level, bool rootPaths,
                   int* resultFlags = nullptr, ClientFS** fs = nullptr) {
    errno = 0;
    return router_.Walk(path.c_str(), flags, level, rootPaths, fs, resultFlags);
  }

  tavo::test::TempDir tmp_;
  SelectLocalOnlyClientFSImpl router_;
  FakeRemoteFS* s3_ = nullptr;
  FakeRemoteFS* gs_ = nullptr;
};

struct WalkCase {
  const char* path;
  int flags;
  bool rootPaths;
  const char* expected;
  int resultFlags;
  const char* scheme;  // back end of the result: "s3", "gs" or "local"
};

TEST_F(PathWalkTest, CloudPaths) {
  s3_->links["bucket/dir/abs"] = {"/t"};
  s3_->links["bucket/dir/top"] = {"//gs://other/x"};
  s3_->links["bucket/dir/hl"] = {"/target", true};
  s3_->links["bucket/dir/sym"] = {"f2"};
  s3_->links["bucket/dir/long"] = {"sub/f3"};
  const WalkCase cases[] = {
      {"s3://bucket/dir/./x//y", 0, false, "s3://bucket/dir/x/y", 0, "s3"},
      {"s3://bucket", 0, false, "s3://bucket", 0, "s3"},
      {"s3://.", 0, false, "s3://", 0, "s3"},
      {"s3://./bucket/k", 0, false, "s3://bucket/k", 0, "s3"},
      {"s3://..", 0, false, "s3://", 0, "s3"},
      {"s3://bucket/dir/", 0, false, "s3://bucket/dir/", kWalkSlash, "s3"},
      {"s3://bucket/dir/..", 0, false, "s3://bucket", kWalkDotted, "s3"},
      {"s3://bucket/dir/.", 0, false, "s3://bucket/dir", kWalkDotted, "s3"},
      {"s3://bucket/..", 0, false, "s3://", kWalkDotted, "s3"},
      {"s3://bucket/a/../b", 0, false, "s3://bucket/b", 0, "s3"},
      {"s3://bucket/../x", 0, false, "s3://x", 0, "s3"},
      {"/tavo/s3/bucket/k", 0, true, "s3://bucket/k", 0, "s3"},
      {"/tavo/s3/bucket/../other/k", 0, true, "s3://other/k", 0, "s3"},
      {"/tavo/s3/..", 0, true, "/tavo", 0, "local"},
      {"/tavo", 0, true, "/tavo", 0, "local"},
      // Links inside the bucket, to another back end, and emulated hard links.
      {"s3://bucket/dir/abs/f", 0, false, "s3://bucket/t/f", 0, "s3"},
      {"s3://bucket/dir/top/f", 0, false, "gs://other/x/f", 0, "gs"},
      {"s3://bucket/dir/hl", kWalkFollowHardLink, false, "s3://bucket/target", kWalkHardLink,
       "s3"},
      {"s3://bucket/dir/hl", kWalkFollowSymlink, false, "s3://bucket/dir/hl", kWalkHardLink,
       "s3"},
      {"s3://bucket/dir/hl", 0, false, "s3://bucket/dir/hl", 0, "s3"},
      {"s3://bucket/dir/sym", kWalkFollowSymlink, false, "s3://bucket/dir/f2", kWalkSymlink,
       "s3"},
      {"s3://bucket/dir/sym", kWalkFollowHardLink, false, "s3://bucket/dir/sym", kWalkSymlink,
       "s3"},
      {"s3://bucket/dir/long/x", 0, false, "s3://bucket/dir/sub/f3/x", 0, "s3"},
  };
  for (const auto& c : cases) {
    int flags = -1;
    ClientFS* fs = nullptr;
    std::string out = Walk(c.path, c.flags, 1, c.rootPaths, &flags, &fs);
    EXPECT_EQ(out, c.expected) << c.path << " flags " << c.flags;
    EXPECT_EQ(flags, c.resultFlags) << c.path << " flags " << c.flags;
    ClientFS* want = std::string(c.scheme) == "s3"   ? static_cast<ClientFS*>(s3_)
                     : std::string(c.scheme) == "gs" ? gs_
                                                     : router_.GetLocalClientFS();
    EXPECT_EQ(fs, want) << c.path;
  }
}

TEST_F(PathWalkTest, CloudLinkLeadingToLocalFolder) {
  s3_->links["bucket/dir/loc"] = {"//" + tmp_ / "dir"};
  ClientFS* fs = nullptr;
  EXPECT_EQ(Walk("s3://bucket/dir/loc/f", 0, 1, false, nullptr, &fs), tmp_ / "dir/f");
  EXPECT_EQ(fs, router_.GetLocalClientFS());
}

// A bucket that keeps no links answers EOPNOTSUPP for every name in it:
// once a folder on the way said so, the last name is not asked again. A
// name straight under the bucket has no folder to answer for it.
TEST_F(PathWalkTest, BucketWithoutLinksIsAskedOncePerWalk) {
  s3_->readlinkError = EOPNOTSUPP;
  const struct {
    const char* path;
    std::vector<std::string> asked;
  } cases[] = {
      {"s3://bucket/dir/f", {"readlink bucket/dir"}},
      {"s3://bucket/a/b/f", {"readlink bucket/a"}},
      {"s3://bucket/f", {"readlink bucket/f"}},
  };
  for (const auto& c : cases) {
    s3_->calls.clear();
    // A stat that follows links, and one that follows only hard links.
    for (int flags : {kWalkFollowSymlink | kWalkFollowHardLink, int(kWalkFollowHardLink)}) {
      int result = -1;
      EXPECT_EQ(Walk(c.path, flags, 1, false, &result), c.path);
      EXPECT_EQ(result, 0) << c.path;
    }
    std::vector<std::string> twice = c.asked;
    twice.insert(twice.end(), c.asked.begin(), c.asked.end());
    EXPECT_EQ(s3_->calls, twice) << c.path;
  }
}

TEST_F(PathWalkTest, LocalPaths) {
  Link("dangling", tmp_ / "missing");
  Link("rel", "dir/f");
  Link("tocloud", "s3://bucket/k");
  Link("toroot", "/tavo/s3/bucket/k2");
  const std::string t = tmp_.path();
  const struct {
    std::string path;
    int flags;
    std::string expected;
    int resultFlags;
  } cases[] = {
      {t + "/dir/./f//", 0, t + "/dir/f/", kWalkSlash},
      {t + "/dir/f/../f", 0, t + "/dir/f", 0},
      {t + "/dir/f/..", 0, t + "/dir", kWalkDotted},
      {t + "/dangling", 0, t + "/dangling", 0},
      {t + "/dangling", kWalkFollowSymlink, t + "/missing", kWalkSymlink | kWalkMissing},
      {t + "/nothere", kWalkFollowSymlink, t + "/nothere", kWalkMissing},
      {t + "/rel/x", 0, t + "/dir/f/x", 0},
      {t + "/tocloud/x", 0, "s3://bucket/k/x", 0},
      // Following a link turns root paths on: the text may name the virtual root.
      {t + "/toroot", kWalkFollowSymlink, "s3://bucket/k2", kWalkSymlink},
      {"//" + t.substr(1) + "/dir", 0, t + "/dir", 0},
  };
  for (const auto& c : cases) {
    int flags = -1;
    EXPECT_EQ(Walk(c.path, c.flags, 1, false, &flags), c.expected) << c.path;
    EXPECT_EQ(flags, c.resultFlags) << c.path;
  }
}

TEST_F(PathWalkTest, MissingIntermediateDirectoryFails) {
  for (const std::string& path : {tmp_ / "nope/x", std::string()}) {
    EXPECT_EQ(Walk(path, 0, 1, false), "") << path;
    EXPECT_EQ(errno, ENOENT) << path;
  }
  // Only climbing back out of the missing directory is allowed.
  int flags = 0;
  EXPECT_EQ(Walk(tmp_ / "nope/..", 0, 1, false, &flags), tmp_.path());
  EXPECT_EQ(flags, kWalkDotted);
  EXPECT_EQ(Walk(tmp_ / "nope/../dir", 0, 1, false), "");
}

TEST_F(PathWalkTest, LoopsFailWithEloop) {
  Link("a", "b");
  Link("b", "a");
  // A link through itself to a longer path never repeats a key; it must
  // still end as a loop rather than as a partly resolved path.
  Link("grow", "grow/x");
  s3_->links["bucket/p"] = {"q"};
  s3_->links["bucket/q"] = {"p"};
  for (const std::string& path :
       {tmp_ / "a", tmp_ / "a/x", tmp_ / "grow", std::string("s3://bucket/p")}) {
    EXPECT_EQ(Walk(path, kWalkFollowSymlink, 1, false), "") << path;
    EXPECT_EQ(errno, ELOOP) << path;
  }
}

TEST_F(PathWalkTest, RelativePathUsesCloudWorkingDirectory) {
  std::string cwd = "s3://bucket/dir";
  router_.SetCloudWorkingDirectory(&cwd);
  ClientFS* fs = nullptr;
  EXPECT_EQ(Walk("x/y", 0, 1, false, nullptr, &fs), "s3://bucket/dir/x/y");
  EXPECT_EQ(fs, s3_);
  cwd = tmp_.path();
  EXPECT_EQ(Walk("dir", 0, 1, false), tmp_ / "dir");
  router_.SetCloudWorkingDirectory(nullptr);
}

TEST_F(PathWalkTest, ClassifyStopsAtCloudPath) {
  int flags = 0;
  EXPECT_EQ(Walk("/tavo/s3/b/./k", kWalkClassify, 1, true, &flags), "/tavo/s3/b/./k");
  EXPECT_EQ(flags, kWalkStopped);
}

// The mount prefixes are read once per process, so the setting runs in a
// freshly started child ("threadsafe" death tests re-execute the program).
TEST_F(PathWalkTest, MountPrefixRewritesLinkTargetsOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_EQ(mkdir((tmp_ / "mnt").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ / "mnt/a").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ / "mnt/ab").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp_ / "data").c_str(), 0755), 0);
  Link("in", tmp_ / "mnt/a/x");
  Link("beside", tmp_ / "mnt/ab/x");
  EXPECT_EXIT(
      {
        tavo::test::SetEnv("QK_MOUNTPOINT", (tmp_ / "mnt/a").c_str(), 1);
        tavo::test::SetEnv("QK_MOUNTSUBDIR", (tmp_ / "data").c_str(), 1);
        bool ok = Walk(tmp_ / "in", kWalkFollowSymlink, 1, false) == tmp_ / "data/x" &&
                  Walk(tmp_ / "beside", kWalkFollowSymlink, 1, false) == tmp_ / "mnt/ab/x" &&
                  Walk(tmp_ / "mnt/a/x", kWalkFollowSymlink, 1, false) == tmp_ / "mnt/a/x";
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
