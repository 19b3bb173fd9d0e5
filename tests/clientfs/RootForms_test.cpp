#include "clientfs/RootForms.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "clientfs/SelectClientFSImpl.h"
#include "tests/support/TestEnv.h"

namespace {

VirtualRootNames Names(const char* root, const char* resolved) {
  VirtualRootNames names;
  names.enabled = true;
  names.names[0] = root;
  names.names[1] = resolved;
  return names;
}

TEST(RootFormTable, MatchingAndCounterparts) {
  RootFormTable table(Names("tavo", "mnt/tavo"));
  ASSERT_EQ(table.entries().size(), 2u);
  EXPECT_EQ(table.entries()[0].text, "/mnt/tavo");  // 0x52 before 0x62
  EXPECT_EQ(table.entries()[1].text, "/tavo");

  auto exact = table.MatchExact("/tavo/");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->first, "/mnt/tavo/");
  EXPECT_EQ(exact->second, 0x62);
  EXPECT_FALSE(table.MatchExact("/tavo/x"));

  auto prefix = table.MatchPrefix("/tavo/s3/b", 0);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->length, 5u);
  EXPECT_EQ(prefix->counterpart->text, "/mnt/tavo");
  EXPECT_FALSE(table.MatchPrefix("/tavox", 0));

  std::string path = "/tavo/s3/b";
  EXPECT_TRUE(table.Rewrite(path));
  EXPECT_EQ(path, "/mnt/tavo/s3/b");
  EXPECT_EQ(table.PrefixFlags("/mnt/tavo", 0x42, 4), 0x50);  // a parent of the root
  EXPECT_EQ(table.PrefixFlags("/mnt/tavo", 0x42, 9), 0x52);
  EXPECT_EQ(table.PrefixFlags("/mnt/x", 0x42, 6), 0);
  EXPECT_EQ(table.FirstWithFlags(0x10), "/mnt/tavo");

  // A name equal to an earlier one is entered once.
  EXPECT_EQ(RootFormTable(Names("tavo", "tavo")).entries().size(), 1u);
}

TEST(RootFormTable, MountPointPrefixCountsLast) {
  VirtualRootNames names = Names("tavo", "");
  names.names[2] = "/";  // the mount point that holds /tavo
  RootFormTable table(names);
  EXPECT_EQ(table.MatchPrefix("/tavo/x", 0)->flags, 0x62);
  EXPECT_EQ(table.MatchPrefix("/etc", 0)->flags, 0x68);
}

TEST(SelectClientFSImpl, MappedFolder) {
  SelectLocalOnlyClientFSImpl router;
  router.SetCloudRootOverride("/data/local", "", "s3://bkt/dir", 2);
  std::string path = "/s3://bkt/dir/x";
  EXPECT_TRUE(router.MapFolderPath(path));
  EXPECT_EQ(path, "/data/local/x");
  path = "/elsewhere/x";
  EXPECT_FALSE(router.MapFolderPath(path));
  router.SetCloudRootOverride("/data/local", "", "s3://bkt/dir", 0);
  EXPECT_TRUE(router.Names().names[4].empty());
}

TEST(SelectClientFSImpl, ResolvedVirtualRoot) {
  tavo::test::TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink((tmp / "real").c_str(), (tmp / "root").c_str()), 0);
  SelectFullClientFSImpl router;
  std::string root = (tmp / "root").substr(1);
  std::string resolved = (tmp / "real").substr(1);
  EXPECT_EQ(router.SetRoot(root, 0), resolved);

  EXPECT_STREQ(router.Select(("/" + root + "/s3/b/k").c_str(), 1, true).rest, "b/k");
  EXPECT_STREQ(router.Select(("/" + resolved + "/s3/b/k").c_str(), 1, true).rest, "b/k");

  struct {
    std::string path;
    std::string expected;
    int flags;
  } cases[] = {
      {"/" + root, "/" + resolved, kWalkStopped},
      {"/" + root + "/", "/" + resolved + "/", kWalkStopped},
      {"/" + resolved, "/" + resolved, kWalkStopped},
      // A parent of a root that holds "/" is answered as it is.
      {tmp.path(), tmp.path(), 0},
      {"/" + root + "/s3/b/../c/k", "s3://c/k", 0},
  };
  for (const auto& c : cases) {
    int flags = -1;
    EXPECT_EQ(router.Walk(c.path.c_str(), 0, 1, true, nullptr, &flags), c.expected) << c.path;
    EXPECT_EQ(flags, c.flags) << c.path;
  }
  EXPECT_EQ(router.SetRoot("", 0), "");
  EXPECT_EQ(router.Names().names[0], "tavo");
}

// A root folder that resolves to itself and lives on another mount is
// recognised by its own "user.lv.local_path" attribute, not the file-system
// root's.
TEST(SelectClientFSImpl, RootThatResolvesToItselfIsAskedForItsAttribute) {
  char folder[] = "/dev/shm/tavo-root-XXXXXX";
  if (!mkdtemp(folder)) GTEST_SKIP() << "no /dev/shm";
  struct stat root {}, shm {};
  const char value[] = "/elsewhere";
  bool usable = stat("/", &root) == 0 && stat(folder, &shm) == 0 && root.st_dev != shm.st_dev &&
                setxattr(folder, "user.lv.local_path", value, sizeof value - 1, 0) == 0;
  if (usable) {
    SelectFullClientFSImpl router;
    EXPECT_EQ(router.SetRoot(folder + 1, 0), "");
    EXPECT_EQ(router.Names().names[2], "/dev/shm/");
  }
  rmdir(folder);
  if (!usable) GTEST_SKIP() << "/dev/shm is not another mount with user attributes";
}

TEST(SelectClientFSImpl, MakeAbsolute) {
  SelectLocalOnlyClientFSImpl router;
  std::string cwd = "/base";
  router.SetCloudWorkingDirectory(&cwd);
  struct {
    const char* path;
    const char* expected;
    bool changed;
  } cases[] = {
      {"/x", "/x", false},         {"x", "/base/x", true},    {"./x", "/base/x", true},
      {"a/b", "/base/a/b", true},  {"c:/x", "c:/x", false},   {"/a/b", "/a/b", false},
  };
  for (const auto& c : cases) {
    std::string path = c.path;
    bool changed = !c.changed;
    router.MakeAbsolute(path, &changed);
    EXPECT_EQ(path, c.expected) << c.path;
    EXPECT_EQ(changed, c.changed) << c.path;
  }
}

}  // namespace
