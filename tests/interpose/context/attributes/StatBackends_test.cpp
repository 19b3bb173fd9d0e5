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
  EXPECT_GE(Mem().statCalls["b/d/f"], 6);  // the walk and the stat itself, each time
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

}  // namespace
