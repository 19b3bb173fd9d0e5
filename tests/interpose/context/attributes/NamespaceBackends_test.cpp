#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/BackendFixture.h"

namespace {

using NamespaceBackends = BackendTest;

TEST_F(NamespaceBackends, RemoveAndMkdir) {
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/f", S_IFREG, 0644);
  AlternateFS& ctx = Context();
  struct {
    const char* path;
    int flags, rc, err;
  } removals[] = {
      {"mem://b/d/.", 0, -1, EINVAL},
      {"mem://b/d/..", AT_REMOVEDIR, -1, ENOTEMPTY},
      {"mem://b/d/f", 0, 0, 0},
      {"mem://b/d/f", 0, -1, ENOENT},
  };
  for (const auto& c : removals) {
    errno = 0;
    EXPECT_EQ(ctx.Remove(kAtFdCwd, c.path, c.flags), c.rc) << c.path;
    if (c.rc) {
      EXPECT_EQ(errno, c.err) << c.path;
    }
  }
  Mem().rmdirError = EOPNOTSUPP;  // no directory objects: nothing to remove
  EXPECT_EQ(ctx.Remove(kAtFdCwd, "mem://b/d", AT_REMOVEDIR), 0);
  Mem().rmdirError = 0;

  struct {
    const char* path;
    bool refused;
  } roots[] = {{"/tavo", true},      {"/tavo/", true},       {"/tavo/mem", true},
               {"/tavo/mem/", true}, {"/tavo/mem/b", false}, {"/tavo/none", false},
               {"mem://", true},     {"mem:", true},         {"mem://b", false},
               {"/tavox", false},    {"", false}};
  for (const auto& c : roots) {
    errno = 0;
    EXPECT_EQ(ctx.MkdirAtVirtualRoot(c.path), c.refused) << c.path;
    if (c.refused) {
      EXPECT_EQ(errno, EEXIST) << c.path;
    }
  }
  // mkdir -p inside a cloud folder makes "mem:" there with a relative
  // mkdir after changing into the folder: it was refused as the scheme's
  // root, and the rest of the path was never made.
  ctx.SetWorkingDirectoryState("mem://b/d", "mem://b/d", "/", false);
  EXPECT_FALSE(ctx.MkdirAtVirtualRoot("mem:"));
  EXPECT_FALSE(ctx.MkdirAtVirtualRoot("mem:/"));
  ctx.SetWorkingDirectoryState("", "", "/", false);

  ASSERT_EQ(ctx.Mkdir(kAtFdCwd, "mem://b/new", 0750), 0);
  EXPECT_EQ(Mem().nodes["b/new"].mode, 0750u);
  EXPECT_EQ(Mem().nodes["b/new"].uid, geteuid());
  // A name ending in a dot is never made: it answers as the kernel does
  // (tar extracts "./" and goes on after EEXIST).
  struct {
    const char* path;
    int err;
  } dotted[] = {{"mem://b/new/.", EEXIST}, {"mem://b/new/..", EEXIST}, {"mem://b/missing/.", ENOENT}};
  for (const auto& c : dotted) {
    errno = 0;
    EXPECT_EQ(ctx.Mkdir(kAtFdCwd, c.path, 0750), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_EQ(Mem().nodes.count("b/missing"), 0u);
  errno = 0;
  EXPECT_EQ(ctx.Mkdir(kAtFdCwd, "/tmp/not-routed", 0750), -1);  // the real mkdir's answer stands
  EXPECT_EQ(errno, 0);
}

TEST_F(NamespaceBackends, RenameRules) {
  Mem().Add("b/d", S_IFDIR, 0755);
  Mem().Add("b/d/sub", S_IFDIR, 0755);
  Mem().Add("b/f", S_IFREG, 0644, 0, 0, "new");
  Mem().Add("b/g", S_IFREG, 0644, 0, 0, "old");
  AlternateFS& ctx = Context();
  errno = 0;
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/d", kAtFdCwd, "mem://b/d/sub/d", 0), -1);
  EXPECT_EQ(errno, EINVAL);  // into itself
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/d", kAtFdCwd, "mem://b/dd", 0), 0);  // a sibling
  errno = 0;
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/f", kAtFdCwd, "mem://b/g", RENAME_NOREPLACE), -1);
  EXPECT_EQ(errno, EEXIST);
  errno = 0;
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/f", kAtFdCwd, "mem://b/g", RENAME_EXCHANGE), -1);
  EXPECT_EQ(errno, EINVAL);
  Mem().renameErrors["b/f"] = EOPNOTSUPP;
  errno = 0;
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/f", kAtFdCwd, "mem://b/h", 0), -1);
  EXPECT_EQ(errno, EXDEV);  // programs fall back to copying
  EXPECT_EQ(ctx.Rename(kAtFdCwd, "mem://b/f", kAtFdCwd, "mem2://b/f", 0), -1);
  EXPECT_EQ(errno, EXDEV);
}

class RenameOntoOpenTarget : public BackendTest {
 protected:
  void SetUp() override {
    Mem().Add("b/src", S_IFREG, 0644, 0, 0, "new data");
    Mem().Add("b/dst", S_IFREG, 0644, 0, 0, "old data");
    AlternateFS& ctx = Context();
    target_ = ctx.WrapAndRegisterHandle(ctx.Aggregate().open("mem://b/dst", O_RDONLY, 0), -1,
                                        "mem://b/dst", O_RDONLY, "mem://b/dst");
    ASSERT_TRUE(target_);
  }
  // The hidden names the old target may lie under.
  std::vector<std::string> TempNames() {
    std::vector<std::string> names;
    for (const auto& [k, n] : Mem().nodes) {
      if (k.rfind("b/.dst", 0) == 0) names.push_back(k);
    }
    return names;
  }
  std::shared_ptr<HandleClientFile> target_;
};

TEST_F(RenameOntoOpenTarget, TheOldTargetMovesAside) {
  ASSERT_EQ(Context().Rename(kAtFdCwd, "mem://b/src", kAtFdCwd, "mem://b/dst", 0), 0);
  EXPECT_EQ(Mem().nodes["b/dst"].data, "new data");
  auto temps = TempNames();
  ASSERT_EQ(temps.size(), 1u);
  EXPECT_GT(temps[0].size(), std::string("b/.dst").size());  // digits follow the name
  EXPECT_EQ(Mem().nodes[temps[0]].data, "old data");
  EXPECT_EQ(target_->name(), "mem://" + temps[0]);  // the handle follows its object
  char buf[16] = {};
  EXPECT_EQ(target_->read(buf, sizeof buf), 8);
  EXPECT_STREQ(buf, "old data");
}

// A rename that fails after the old target was moved aside puts it back:
// nothing is left under a hidden name and the target keeps its data.
TEST_F(RenameOntoOpenTarget, AFailedRenameMovesTheTargetBack) {
  Mem().renameErrors["b/src"] = EIO;
  errno = 0;
  EXPECT_EQ(Context().Rename(kAtFdCwd, "mem://b/src", kAtFdCwd, "mem://b/dst", 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(TempNames().empty());
  EXPECT_EQ(Mem().nodes["b/dst"].data, "old data");
  EXPECT_EQ(target_->name(), "mem://b/dst");
}

TEST_F(NamespaceBackends, LinkEmulationByHardlinkMode) {
  char localDir[] = "/tmp/tavo-link-XXXXXX";
  ASSERT_NE(mkdtemp(localDir), nullptr);
  std::string local = std::string(localDir) + "/f";
  FILE* lf = fopen(local.c_str(), "w");
  ASSERT_NE(lf, nullptr);
  fputs("local", lf);
  fclose(lf);
  Mem().Add("b/f", S_IFREG, 0644, 0, 0, "data");
  struct {
    int mode;
    std::string from;
    std::string to;
    int err;  // 0: linked by a copy
  } cases[] = {
      {0, "mem://b/f", "mem://b/c0", ENODEV},
      {1, "mem://b/f", "mem://b/c1", EINVAL},
      {5, "mem://b/f", "mem://b/c5", EINVAL},
      {6, "mem://b/f", "mem://b/c6", 0},       // same store: server-side copy
      {6, "mem://b/f", "mem2://b/c6", EXDEV},  // across stores
      {7, "mem://b/f", "mem2://b/c7", 0},      // across stores: copied by reading
      {7, "mem://b/f", "mem://b/f", EEXIST},
      {2, "mem://b/f", local + "2", EINVAL},
      {3, "mem://b/f", local + "3", EXDEV},
      {7, local, "mem://b/c8", EXDEV},
      {0, local, "mem://b/c9", ENODEV},
  };
  for (const auto& c : cases) {
    settings_.hardlinkMode = uint8_t(c.mode);
    context_.reset();  // the settings are copied when the context is made
    Mem().Add("b/f", S_IFREG, 0644, 0, 0, "data");
    errno = 0;
    bool ok = Context().Link(kAtFdCwd, c.from.c_str(), kAtFdCwd, c.to.c_str(), 0);
    EXPECT_EQ(ok, c.err == 0) << c.mode << " " << c.from << " -> " << c.to;
    if (!ok) {
      EXPECT_EQ(errno, c.err) << c.mode << " " << c.from << " -> " << c.to;
    }
  }
  settings_.hardlinkMode = 7;
  context_.reset();
  Mem().Add("b/f", S_IFREG, 0644, 0, 0, "data");
  ASSERT_TRUE(Context().Link(kAtFdCwd, "mem://b/f", kAtFdCwd, "mem2://b/copy", 0));
  EXPECT_EQ(Mem2().nodes["b/copy"].data, "data");
  unlink(local.c_str());
  rmdir(localDir);
}

TEST_F(NamespaceBackends, ReadlinkRebasesBucketTexts) {
  Mem().Add("b/abs", S_IFLNK, 0777, 0, 0, "/x");
  Mem().Add("b/rel", S_IFLNK, 0777, 0, 0, "y/z");
  Mem().Add("b/top", S_IFLNK, 0777, 0, 0, "//mem2://b/q");
  char buf[64];
  struct {
    bool cloud;
    const char* path;
    const char* text;
  } cases[] = {
      {true, "mem://b/abs", "/tavo/mem/b/x"},
      {true, "/tavo/mem/b/abs", "/tavo/mem/b/x"},
      {false, "mem://b/abs", "mem://b/x"},
      {true, "mem://b/rel", "y/z"},  // relative texts stay
      {true, "mem://b/top", "/tavo/mem2/b/q"},
  };
  for (const auto& c : cases) {
    settings_.cloud = c.cloud;
    context_.reset();
    Mem().Add("b/abs", S_IFLNK, 0777, 0, 0, "/x");
    Mem().Add("b/rel", S_IFLNK, 0777, 0, 0, "y/z");
    Mem().Add("b/top", S_IFLNK, 0777, 0, 0, "//mem2://b/q");
    std::memset(buf, 0, sizeof buf);
    ssize_t n = Context().Readlink(c.path, buf, sizeof buf, false);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), c.text) << c.path << " cloud " << c.cloud;
  }
  // A short buffer gets exactly its size, no NUL.
  std::memset(buf, 'z', sizeof buf);
  EXPECT_EQ(Context().Readlink("mem://b/abs", buf, 4, false), 4);
  EXPECT_EQ(std::string(buf, 5), "/tavz");
  errno = 0;
  Mem().Add("b/plain", S_IFREG, 0644);
  EXPECT_EQ(Context().Readlink("mem://b/plain", buf, sizeof buf, false), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(NamespaceBackends, SymlinksAndCanonicalPaths) {
  Mem().Add("b/d", S_IFDIR, 0755);
  AlternateFS& ctx = Context();
  ASSERT_TRUE(ctx.Symlink(kAtFdCwd, "mem2://b/t", "mem://b/d/l"));
  // A target in another store is kept from the top of the name space and
  // read back under the virtual root.
  EXPECT_EQ(Mem().nodes["b/d/l"].data, "//mem2://b/t");
  char text[64] = {};
  EXPECT_EQ(ctx.Readlink("mem://b/d/l", text, sizeof text, false), 14);
  EXPECT_STREQ(text, "/tavo/mem2/b/t");
  ASSERT_TRUE(ctx.Symlink(kAtFdCwd, "rel/target", "mem://b/d/r"));
  EXPECT_EQ(Mem().nodes["b/d/r"].data, "rel/target");
  errno = 0;
  EXPECT_FALSE(ctx.Symlink(kAtFdCwd, std::string(2000, 'a').c_str(), "mem://b/d/long"));
  EXPECT_EQ(errno, ENAMETOOLONG);

  Mem().Add("b/d/f", S_IFREG, 0644);
  ClientFS* fs = nullptr;
  EXPECT_EQ(ctx.Realpath("mem://b/d/f", &fs), "/tavo/mem/b/d/f");
  EXPECT_NE(fs, nullptr);
  EXPECT_EQ(ctx.Realpath("mem://b/d/none"), "");
}

}  // namespace
