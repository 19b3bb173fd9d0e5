#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/EnvMap.h"
#include "interpose/context/attributes/LocalPathAttribute.h"
#include "tests/support/BackendFixture.h"

namespace {

using AttributeBackends = BackendTest;

TEST_F(AttributeBackends, ExtendedAttributesOfCloudObjects) {
  auto& f = Mem().Add("b/f", S_IFREG, 0644);
  f.xattrs = {{"user.a", "12345"}, {"user.tavo..md5sum", "abc"},
              {"user.tavo.internals.timestamps", "t"}};
  AlternateFS& ctx = Context();
  char buf[64];
  EXPECT_EQ(ctx.GetXattr("mem://b/f", "user.a", nullptr, 0, 1), 5);  // the length only
  EXPECT_EQ(ctx.GetXattr("mem://b/f", "user.a", buf, sizeof buf, 1), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_EQ(ctx.GetXattr("/tavo/mem/b/f", "user.tavo..md5sum:x", buf, sizeof buf, 1), 3);
  errno = 0;
  EXPECT_EQ(ctx.GetXattr("mem://b/f", "user.none", buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, ENODATA);
  EXPECT_EQ(ctx.GetXattr("/tavo", "user.a", buf, sizeof buf, 1), -1);
  EXPECT_EQ(errno, ENODATA);
  // A scheme's folder at the root is no object either: no data, not ENOENT
  // (ls -l of /tavo asks each entry for its ACL and reported an error).
  for (const char* folder : {"/tavo/mem", "mem://"}) {
    errno = 0;
    EXPECT_EQ(ctx.GetXattr(folder, "system.posix_acl_access", buf, sizeof buf, 1), -1) << folder;
    EXPECT_EQ(errno, ENODATA) << folder;
  }

  // Internal names never listed; size 0 gives the total; too small ERANGE.
  std::string expected("user.a\0user.tavo..md5sum\0", 25);
  EXPECT_EQ(ctx.ListXattr("mem://b/f", nullptr, 0, 1), 25);
  EXPECT_EQ(ctx.ListXattr("mem://b/f", buf, sizeof buf, 1), 25);
  EXPECT_EQ(std::string(buf, 25), expected);
  errno = 0;
  EXPECT_EQ(ctx.ListXattr("mem://b/f", buf, 10, 1), -1);
  EXPECT_EQ(errno, ERANGE);

  EXPECT_EQ(ctx.SetXattr("mem://b/f", "user.new", "v", 1, 0, 1), 0);
  EXPECT_EQ(f.xattrs["user.new"], "v");
  EXPECT_EQ(ctx.RemoveXattr("mem://b/f", "user.new", 1), 0);
  EXPECT_EQ(f.xattrs.count("user.new"), 0u);
}

TEST_F(AttributeBackends, ListsLargerThanTheLimitGiveE2big) {
  auto& f = Mem().Add("b/f", S_IFREG, 0644);
  for (int i = 0; i < 700; ++i) f.xattrs["user." + std::string(100, 'x') + std::to_string(i)] = "";
  char small[16];
  errno = 0;
  EXPECT_EQ(Context().ListXattr("mem://b/f", small, sizeof small, 1), -1);
  EXPECT_EQ(errno, E2BIG);
}

TEST_F(AttributeBackends, AttrListLayout) {
  auto& f = Mem().Add("b/f", S_IFREG, 0644);
  f.xattrs = {{"user.aa", "1"}, {"user.bbbbb", "22"}, {"trusted.c", "333"}};
  alignas(4) char buf[56];  // room for two entries, their offsets and the header
  uint32_t cursor[4] = {0, 0, 0, 0};
  ASSERT_EQ(Context().AttrList("mem://b/f", buf, sizeof buf, 1, false, cursor), 0);
  uint32_t count, more, off0;
  std::memcpy(&count, buf, 4);
  std::memcpy(&more, buf + 4, 4);
  std::memcpy(&off0, buf + 8, 4);
  EXPECT_EQ(count, 2u);  // the third entry does not fit: more to come
  EXPECT_EQ(more, 1u);
  EXPECT_EQ(cursor[0], 2u);
  uint32_t valueLength;
  std::memcpy(&valueLength, buf + off0, 4);
  EXPECT_EQ(off0, 56u - 16u);  // "trusted.c" sorts first: (9 & ~3) + 8 bytes from the end
  EXPECT_EQ(valueLength, 3u);
  EXPECT_STREQ(buf + off0 + 4, "trusted.c");

  ASSERT_EQ(Context().AttrList("mem://b/f", buf, sizeof buf, 1, false, cursor), 0);
  std::memcpy(&count, buf, 4);
  std::memcpy(&more, buf + 4, 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(more, 0u);

  uint32_t userCursor[4] = {0, 0, 0, 0};
  alignas(4) char big[256];
  ASSERT_EQ(Context().AttrList("mem://b/f", big, sizeof big, 1, true, userCursor), 0);
  std::memcpy(&count, big, 4);
  EXPECT_EQ(count, 2u);  // user names only
}

TEST_F(AttributeBackends, VirtualRootNamesSetOptions) {
  AlternateFS& ctx = Context();
  Mem().Add("b/f", S_IFREG, 0644).xattrs["user.a"] = "1";
  errno = 0;
  EXPECT_EQ(ctx.SetXattr("/tavo", "user.x", "1", 1, 0, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  const char* opts = "+xattrforcesidefile";
  ASSERT_EQ(ctx.SetXattr("/tavo", "user.lv.setenv.TAVO_OPTIONS", opts, strlen(opts), 0, 1), 0);
  EXPECT_EQ(std::string(GetEnv("TAVO_OPTIONS")), opts);
  errno = 0;
  EXPECT_EQ(ctx.GetXattr("mem://b/f", "user.a", nullptr, 0, 1), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(ctx.RemoveXattr("/tavo", "user.lv.setenv.TAVO_OPTIONS", 1), 0);
  EXPECT_EQ(ctx.RemoveXattr("/tavo", "user.other", 1), -1);
}

TEST_F(AttributeBackends, LocalPathOfMountRoots) {
  char buf[64];
  struct {
    const char* path;
    size_t size;
    ssize_t rc;
    int err;
  } cases[] = {
      {"/tavo", 0, 6, 0},             // length plus one
      {"/tavo", sizeof buf, 5, 0},
      {"/tavo", 5, -1, E2BIG},        // no room for the NUL
      {"/mnt/sub", sizeof buf, 8, 0},
      {"/mnt/sub/deeper", sizeof buf, 15, 0},
      {"/mnt/subway", sizeof buf, -2, 0},  // not under the prefix: the ordinary route
      {"/elsewhere", sizeof buf, -2, 0},
  };
  for (const auto& c : cases) {
    errno = 0;
    std::memset(buf, 'z', sizeof buf);
    ssize_t rc = LocalPathAttribute(Context(), c.path, kLocalPathAttribute, buf, c.size, "/mnt/sub");
    EXPECT_EQ(rc, c.rc) << c.path << " " << c.size;
    if (rc > 0 && c.size) {
      EXPECT_STREQ(buf, c.path);
    }
    if (rc == -1) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  EXPECT_EQ(LocalPathAttribute(Context(), "/tavo", "user.other", buf, sizeof buf, ""), -2);
}

TEST_F(AttributeBackends, TimesModeAndOwner) {
  auto& f = Mem().Add("b/f", S_IFREG, 0644);
  Mem().Add("b/l", S_IFLNK, 0777, 0, 0, "f");
  AlternateFS& ctx = Context();
  struct timespec before;
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_EQ(ctx.Utimens(kAtFdCwd, "mem://b/f", nullptr, 1), 0);  // null: both now
  EXPECT_GE(f.mtime.tv_sec, before.tv_sec);
  EXPECT_EQ(f.atime.tv_sec, f.mtime.tv_sec);

  struct timespec omitBoth[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
  int calls = Mem().setAttrCalls;
  ASSERT_EQ(ctx.Utimens(kAtFdCwd, "mem://b/f", omitBoth, 1), 0);
  EXPECT_EQ(Mem().setAttrCalls, calls + 1);  // still asked, with nothing to change
  EXPECT_EQ(Mem().lastChange.atimeSeconds, -1);
  EXPECT_EQ(Mem().lastChange.mtimeSeconds, -1);

  struct timespec some[2] = {{1000, 7}, {0, UTIME_NOW}};
  ASSERT_EQ(ctx.Utimens(kAtFdCwd, "mem://b/f", some, 1), 0);
  EXPECT_EQ(f.atime.tv_sec, 1000);
  EXPECT_EQ(f.atime.tv_nsec, 7);
  EXPECT_GE(f.mtime.tv_sec, before.tv_sec);
  EXPECT_EQ(UTIME_NOW, 0x3fffffff);
  EXPECT_EQ(UTIME_OMIT, 0x3ffffffe);

  calls = Mem().setAttrCalls;
  EXPECT_EQ(ctx.Chown(kAtFdCwd, "mem://b/f", uid_t(-1), gid_t(-1), 1), 0);  // a no-op
  EXPECT_EQ(Mem().setAttrCalls, calls);
  EXPECT_EQ(ctx.Chmod(kAtFdCwd, "mem://b/f", 0600, 1), 0);
  EXPECT_EQ(f.mode, 0600u);
  errno = 0;
  EXPECT_EQ(ctx.Chmod(kAtFdCwd, "mem://b/l", 0600, 0), -1);  // lchmod of a link
  EXPECT_EQ(errno, EOPNOTSUPP);
}

// chown with both ids -1 answered 0 for any name once the C library's call
// had failed, so a missing or unreachable name was reported as changed: the
// name is still looked up, locally and in the cloud.
TEST_F(AttributeBackends, ChownOfNothingStillLooksTheNameUp) {
  Mem().Add("b/f", S_IFREG, 0644);
  char folder[] = "/tmp/tavo-chown-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string local = std::string(folder) + "/f";
  ASSERT_EQ(close(open(local.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  AlternateFS& ctx = Context();
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {local, 0},
      {std::string(folder) + "/missing", ENOENT},
      {local + "/under-a-file", ENOTDIR},
      {"mem://b/f", 0},
      {"mem://b/missing", ENOENT},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ctx.Chown(kAtFdCwd, c.path.c_str(), uid_t(-1), gid_t(-1), 1), c.err ? -1 : 0) << c.path;
    if (c.err) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  unlink(local.c_str());
  rmdir(folder);
}

// A change the back end cannot keep (a bucket without POSIX handling) was
// answered 0, so touch, tar and make took it for done: it fails instead.
TEST_F(AttributeBackends, ChangesTheBackEndCannotKeepFail) {
  Mem().Add("b/f", S_IFREG, 0644);
  Mem().setAttrError = EOPNOTSUPP;
  AlternateFS& ctx = Context();
  const struct timespec date[2] = {{978307200, 0}, {978307200, 0}};
  const struct {
    const char* call;
    std::function<int()> run;
  } cases[] = {
      {"touch", [&] { return ctx.Utimens(kAtFdCwd, "mem://b/f", nullptr, 1); }},
      {"touch -d", [&] { return ctx.Utimens(kAtFdCwd, "mem://b/f", date, 1); }},
      {"chmod", [&] { return ctx.Chmod(kAtFdCwd, "mem://b/f", 0600, 1); }},
      {"chown", [&] { return ctx.Chown(kAtFdCwd, "mem://b/f", getuid(), getgid(), 1); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.call;
    EXPECT_EQ(errno, EOPNOTSUPP) << c.call;
  }
}

TEST_F(AttributeBackends, AccessFromTheRecord) {
  struct stat st {};
  st.st_mode = S_IFREG | 0640;
  st.st_uid = 65534;
  st.st_gid = 4321;
  AlternateFS& ctx = Context();
  // Root reads and writes anything, but executes only what has an x bit.
  EXPECT_EQ(ctx.Access("x", R_OK | W_OK, 0, false, true, &st), 0);
  EXPECT_EQ(ctx.Access("x", F_OK, 0, false, true, &st), 0);
  errno = 0;
  EXPECT_EQ(ctx.Access("x", X_OK, 0, false, true, &st), -1);
  EXPECT_EQ(errno, EACCES);
  struct stat runnable = st;
  runnable.st_mode |= 0001;
  EXPECT_EQ(ctx.Access("x", X_OK, 0, false, true, &runnable), 0);
  AsNobody([&] {
    struct {
      int mode, rc;
    } cases[] = {{R_OK, 0}, {W_OK, 0}, {X_OK, -1}, {R_OK | X_OK, -1}, {F_OK, 0}};
    for (const auto& c : cases) {
      errno = 0;
      EXPECT_EQ(ctx.Access("x", c.mode, 0, false, true, &st), c.rc) << c.mode;
      if (c.rc) {
        EXPECT_EQ(errno, EACCES);
      }
    }
    struct stat other = st;
    other.st_uid = 1000;  // group bits then: r only
    EXPECT_EQ(ctx.Access("x", W_OK, 0, false, true, &other), -1);
    EXPECT_EQ(ctx.Access("x", R_OK, 0, false, true, &other), 0);
  }, 4321);
}

}  // namespace
