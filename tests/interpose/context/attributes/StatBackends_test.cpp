#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "clientfs/FakeHandles.h"
#include "interpose/bodies/attributes/StatBodies.h"
#include "interpose/context/attributes/StatRecords.h"
#include "tests/support/BackendFixture.h"

namespace {

using StatBackends = BackendTest;

TEST_F(StatBackends, VirtualRootAndCloudObjects) {
  Mem().Add("b/d", S_IFDIR, 0750, 12, 34);
  Mem().Add("b/d/f", S_IFREG, 0640, 12, 34, "hello");
  struct stat a, b;
  ASSERT_EQ(Context().Stat("/tavo", &a, 0), 0);
  ASSERT_EQ(Context().Stat("/tavo/", &b, 1), 0);
  EXPECT_EQ(a.st_dev, kVirtualRootDevice);
  EXPECT_EQ(a.st_mode, 040555u);
  EXPECT_EQ(a.st_ino, b.st_ino);

  struct {
    const char* path;
    int rc, err;
    mode_t mode;
    off_t size;
  } cases[] = {
      {"mem://b/d/f", 0, 0, S_IFREG | 0640, 5},
      {"/tavo/mem/b/d/f", 0, 0, S_IFREG | 0640, 5},
      {"mem://b/d", 0, 0, S_IFDIR | 0750, 0},
      {"mem://b/d/missing", -1, ENOENT, 0, 0},
      {"/tavo/mem/b/missing", -1, ENOENT, 0, 0},
  };
  for (const auto& c : cases) {
    struct stat st {};
    errno = 0;
    EXPECT_EQ(Context().Stat(c.path, &st, 1), c.rc) << c.path;
    if (c.rc == 0) {
      EXPECT_EQ(st.st_mode, c.mode) << c.path;
      EXPECT_EQ(st.st_size, c.size) << c.path;
      EXPECT_EQ(st.st_uid, 12u) << c.path;
    } else {
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  errno = 0;
  EXPECT_EQ(Context().Stat(nullptr, &a, 0), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(StatBackends, LinkSizeIsTheLengthReadlinkAnswers) {
  // A target inside the bucket is stored without the bucket, and readlink
  // puts it in front; a relative target comes back as stored.
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/abs", S_IFLNK, 0777, 0, 0, "/x");
  Mem().Add("b/d/rel", S_IFLNK, 0777, 0, 0, "f000");
  const struct {
    const char* link;
    off_t size;
  } cases[] = {{"abs", 13}, {"rel", 4}};  // "/tavo/mem/b/x", "f000"
  for (const auto& c : cases) {
    for (const std::string folder : {"mem://b/d/", "/tavo/mem/b/d/"}) {
      const std::string path = folder + c.link;
      struct stat st;
      ASSERT_EQ(Context().Stat(path.c_str(), &st, 1), 0) << path;
      EXPECT_EQ(st.st_size, c.size) << path;
      char text[64];
      EXPECT_EQ(Context().Readlink(path.c_str(), text, sizeof text, false), c.size) << path;
    }
  }
}

TEST_F(StatBackends, DirectoriesAboveTheRootLookLikeTheRoot) {
  settings_.cloudRoot = "tavo-above-test-xyz/cloud";
  struct stat st;
  ASSERT_EQ(Context().Stat("/tavo-above-test-xyz", &st, 0), 0);
  EXPECT_EQ(st.st_dev, kVirtualRootDevice);
  EXPECT_EQ(st.st_mode, 040555u);
}

TEST_F(StatBackends, ResolveOnlyResultsServeStatWhileFresh) {
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/f", S_IFREG, 0644, 5);
  struct stat st;
  ASSERT_EQ(Context().Stat("mem://b/d/f", &st, 0), 0);  // the walk stores b/d and b/d/f
  int before = Mem().statCalls["b/d/f"];
  uint8_t cacheFlag = 1;
  ASSERT_EQ(Context().Stat("mem://b/d/f", &st, 0, nullptr, nullptr, nullptr, &cacheFlag), 0);
  EXPECT_EQ(cacheFlag, 1);
  EXPECT_EQ(st.st_uid, 5u);
  EXPECT_EQ(Mem().statCalls["b/d/f"], before);  // no stat reached the store
}

TEST_F(StatBackends, CacheOffStatsEveryComponentEveryTime) {
  settings_.attrCacheMs = 0;
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/f", S_IFREG, 0644);
  struct stat st;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Context().Stat("mem://b/d/f", &st, 0), 0);
  EXPECT_GE(Mem().statCalls["b/d"], 3);
  // Each time the walk's stat of the name is the answer: one, not two.
  EXPECT_EQ(Mem().statCalls["b/d/f"], 3);
  // A caller that asks what the back end reported still gets a stat of
  // its own after the walk's.
  uint8_t flag = 1;
  ASSERT_EQ(Context().Stat("mem://b/d/f", &st, 0, nullptr, nullptr, nullptr, &flag), 0);
  EXPECT_EQ(Mem().statCalls["b/d/f"], 5);
}

TEST_F(StatBackends, FstatOfHandles) {
  Mem().Add("b/x", S_IFDIR, 0755);
  Mem().Add("b/y", S_IFDIR, 0755);
  Mem().Add("b/x/same", S_IFREG, 0644, 0, 0, "1");
  Mem().Add("b/y/same", S_IFREG, 0644, 0, 0, "22");
  AlternateFS& ctx = Context();
  auto open = [&](const std::string& path, int flags) {
    return ctx.WrapAndRegisterHandle(ctx.Aggregate().open(path.c_str(), flags, 0644), -1, path,
                                     flags, path);
  };
  auto hx = open("mem://b/x/same", O_RDONLY);
  auto hy = open("mem://b/y/same", O_RDONLY);
  ASSERT_TRUE(hx && hy);
  struct stat sx, sy;
  ASSERT_EQ(ctx.Fstat(hx->fd(), nullptr, &sx, AT_SYMLINK_NOFOLLOW), 0);
  ASSERT_EQ(ctx.Fstat(hy->fd(), nullptr, &sy, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(sx.st_size, 1);
  EXPECT_EQ(sy.st_size, 2);
  EXPECT_NE(sx.st_ino, sy.st_ino);  // same base name, different folders

  // A new object being written: regular file, no permission bits, the
  // size written so far; the folder's owner.
  Mem().nodes["b/x"].uid = 77;
  auto hw = open("mem://b/x/new", O_WRONLY | O_CREAT);
  ASSERT_TRUE(hw);
  ASSERT_EQ(hw->write("abcdef", 6), 6);
  struct stat sw;
  ASSERT_EQ(ctx.Fstat(hw->fd(), "", &sw, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH), 0);
  EXPECT_EQ(sw.st_mode, S_IFREG);
  EXPECT_EQ(sw.st_size, 6);
  EXPECT_EQ(sw.st_blocks, 1);
  EXPECT_EQ(sw.st_uid, 77u);

  // Not our descriptor: -1 with errno untouched.
  errno = 1234;
  EXPECT_EQ(ctx.Fstat(0, nullptr, &sw, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, 1234);

  // A relative path under our directory handle and statx over it.
  auto hd = ctx.WrapAndRegisterHandle(
      std::make_unique<FakeWeakHandleClientFile>(&ctx.Aggregate(), "mem://b/y", O_DIRECTORY), -1,
      "mem://b/y", O_RDONLY | O_DIRECTORY, "mem://b/y");
  ASSERT_TRUE(hd);
  struct stat rel;
  ASSERT_EQ(FstatatBody(ctx, 1, hd->fd(), "same", &rel, 0), 0);
  EXPECT_EQ(rel.st_size, 2);
  struct statx sx2 {};
  ASSERT_EQ(StatxBody(ctx, hd->fd(), "same", 0, 0xfff, &sx2), 0);
  EXPECT_EQ(sx2.stx_mask, 0x7ffu);
  EXPECT_EQ(sx2.stx_size, 2u);
}

// A cloud object's inode number changes with each new version, but a file
// open here keeps the number it first reported, through its descriptor and
// its path, until its last descriptor closes: sqlite compares the two
// before each write. The path's stat comes from the short-lived cache
// filled before the open, or from the open handle when the cache is off.
class OpenFileInode : public StatBackends, public ::testing::WithParamInterface<int> {};

TEST_P(OpenFileInode, KeptThroughNewVersionsUntilClosed) {
  settings_.attrCacheMs = GetParam();
  AlternateFS& ctx = Context();
  const std::string path = "mem://b/f";
  MemoryCloudFS::Node& node = Mem().Add("b/f", S_IFREG, 0644, 0, 0, "v1");
  node.ino = 100;
  struct stat st;
  ASSERT_EQ(ctx.Stat(path.c_str(), &st, 0), 0);
  EXPECT_EQ(st.st_ino, 100u);
  node.ino = 200;  // another process wrote before the open
  auto h = ctx.wrap_open(path.c_str(), O_RDWR, 0644, false);
  ASSERT_TRUE(h);
  const int fd = h->fd();
  struct stat opened;
  ASSERT_EQ(ctx.Fstat(fd, nullptr, &opened, AT_SYMLINK_NOFOLLOW), 0);
  for (ino_t version : {200, 300}) {
    node.ino = version;
    ASSERT_EQ(ctx.Stat(path.c_str(), &st, 0), 0);
    EXPECT_EQ(st.st_ino, opened.st_ino) << version;
    ASSERT_EQ(ctx.Fstat(fd, nullptr, &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_ino, opened.st_ino) << version;
  }
  h.reset();
  int error = 0;
  ASSERT_TRUE(ctx.CloseHandle(fd, AlternateFS::kCloseDescriptor, &error));
  if (GetParam() != 0) return;  // the cache answers as it did before the open
  // Closed, the path reports the object as it is now.
  ASSERT_EQ(ctx.Stat(path.c_str(), &st, 0), 0);
  EXPECT_EQ(st.st_ino, 300u);
}

INSTANTIATE_TEST_SUITE_P(StatCache, OpenFileInode, ::testing::Values(1000, 0),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param != 0 ? std::string("On") : std::string("Off");
                         });

}  // namespace
