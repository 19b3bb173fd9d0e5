#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "clientfs/TestFileSystems.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

struct Answer {
  std::string path;  // "(null)" for a null path
  uint16_t flags;
  bool same;  // the caller's own text
};

Answer Take(TranslatedPath tp, const char* input) {
  Answer a{tp.path ? tp.path : "(null)", tp.flags, tp.path == input};
  ReleaseTranslatedPath(tp);
  return a;
}

class TranslationTest : public ::testing::Test {
 protected:
  void Build() { ctx = MakeContext(settings); }
  Answer Translate(const char* path, int mode = 1) {
    return Take(ctx->TranslatePath(path, mode), path);
  }

  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx;
};

TEST_F(TranslationTest, DefaultSettingsLeaveEveryPathAlone) {
  Build();
  for (const char* p : {"s3://bucket/key", "/tavo/s3/bucket", "relative/x", "/etc/passwd", ""}) {
    Answer a = Translate(p);
    EXPECT_EQ(a.flags, 0) << p;
    EXPECT_TRUE(a.same) << p;
  }
  EXPECT_EQ(Translate(nullptr).path, "(null)");
}

TEST_F(TranslationTest, RootOverrideClassifiesCloudPaths) {
  settings.cloudRootOverMode = 3;
  Build();
  const struct {
    const char* path;
    uint16_t flags;
  } cases[] = {
      {"s3://bucket/key", kTpCloud},
      {"gs://b/x", kTpCloud},
      {"/tavo", kTpCloud},
      {"/tavo/", kTpCloud},
      {"/etc/passwd", 0},
      {"relative", 0},
  };
  for (const auto& c : cases) {
    Answer a = Translate(c.path);
    EXPECT_EQ(a.flags, c.flags) << c.path;
    EXPECT_TRUE(a.same) << c.path;
  }
}

TEST_F(TranslationTest, RewrittenLocalPathIsAnOwnedCopy) {
  TempDir local;
  settings.cloudRootOverMode = 3;
  Build();
  ctx->Selector().SetCloudRootOverride(local.path(), "", "s3://bucket/data", 3);
  std::string p = local / "x";
  Answer a = Translate(p.c_str());
  EXPECT_EQ(a.flags, kTpOwned | kTpRewritten) << a.path;
  EXPECT_FALSE(a.same);
}

TEST_F(TranslationTest, ProcSelfFdNamesOurDescriptorsOnly) {
  Build();
  auto h = ctx->RegisterNewHandle(MemoryHandle("s3://b/k"), O_RDONLY, "s3://b/k", false, false);
  ASSERT_NE(h, nullptr);
  std::string ours = "/proc/self/fd/" + std::to_string(h->fd());
  Answer a = Translate(ours.c_str());
  EXPECT_EQ(a.path, "s3://b/k");
  EXPECT_EQ(a.flags, kTpOwned);
  int local = open("/dev/null", O_RDONLY);
  std::string theirs = "/proc/self/fd/" + std::to_string(local);
  for (std::string p : {theirs, std::string("/proc/self/fd/"), std::string("/x/proc/self/fd/3"),
                        std::string("/proc/self/fd/-3")}) {
    Answer b = Translate(p.c_str());
    EXPECT_EQ(b.flags, 0) << p;
    EXPECT_TRUE(b.same) << p;
  }
  close(local);
}

TEST_F(TranslationTest, CloudWorkingDirectoryPrefixesRelativePaths) {
  Build();
  ctx->SetWorkingDirectoryState("s3://b/dir", "/tavo/s3/b/dir", "/", false);
  Answer a = Translate("x/y");
  EXPECT_EQ(a.path, "/tavo/s3/b/dir/x/y");
  EXPECT_EQ(a.flags, kTpOwned);
  Answer uri = Translate("s3://other/z");
  EXPECT_TRUE(uri.same);
  EXPECT_EQ(uri.flags, 0);
  EXPECT_TRUE(Translate("/abs").same);

  Answer cwd = Take(ctx->TranslateAtPathOrCwd(kAtFdCwd, nullptr, true, 1), nullptr);
  EXPECT_EQ(cwd.path, "s3://b/dir");
  EXPECT_EQ(Take(ctx->TranslateAtPathOrCwd(kAtFdCwd, nullptr, false, 1), nullptr).path,
            "/tavo/s3/b/dir");
  ctx->SetWorkingDirectoryState("", "", "/", false);
  EXPECT_EQ(Take(ctx->TranslateAtPathOrCwd(kAtFdCwd, nullptr, true, 1), nullptr).path, "(null)");
}

TEST_F(TranslationTest, LocalWorkingDirectoryAboveTheRoot) {
  settings.cloudRoot = "mnt/tavo";
  settings.cloudRootOverMode = 1;
  Build();
  ctx->SetWorkingDirectoryState("", "", "/mnt", true);
  EXPECT_EQ(Translate("tavo").flags, kTpCloud);
  EXPECT_EQ(Translate("tavo/x").flags, kTpCloud);
  EXPECT_EQ(Translate("tavox").flags, 0);
  EXPECT_EQ(Translate("other").flags, 0);
}

TEST_F(TranslationTest, ResolveAtPathJoinsTheDescriptorsFolder) {
  Build();
  TempDir dir;
  int d = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  int root = open("/", O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(ctx->ResolveAtPath(d, "f", nullptr), dir / "f");
  EXPECT_EQ(ctx->ResolveAtPath(root, "f", nullptr), "/f");
  EXPECT_EQ(ctx->ResolveAtPath(d, "/abs", nullptr), "/abs");
  EXPECT_EQ(ctx->ResolveAtPath(kAtFdCwd, "rel", nullptr), "rel");
  errno = 0;
  EXPECT_EQ(ctx->ResolveAtPath(-1, "f", nullptr), "");
  EXPECT_EQ(errno, ENOTDIR);

  auto h = ctx->RegisterNewHandle(MemoryHandle("s3://b/dir"), O_RDONLY, "s3://b/dir", false, false);
  std::shared_ptr<HandleClientFile> out;
  EXPECT_EQ(ctx->ResolveAtPath(h->fd(), "f", &out), "s3://b/dir/f");
  EXPECT_EQ(out, h);
  // A directory descriptor of ours with an empty path is a cloud path.
  EXPECT_EQ(Take(ctx->TranslateDirfdPath(h->fd(), "", 1), "").flags, kTpCloud);
  EXPECT_EQ(Take(ctx->TranslateDirfdPath(d, "", 1), "").flags, 0);
  close(d);
  close(root);
}

// fts walks a tree with openat, fstatat and unlinkat on the folder's
// descriptor: an entry named "s3:" was taken for the root of all buckets,
// and rm -rf of a cloud folder holding one emptied every bucket. A name
// inside one of our folders is that folder's entry whatever it spells.
// A relative text against a cloud working directory likewise, unless it
// is a URI the program wrote whole.
TEST_F(TranslationTest, NamesThatSpellUrisStayInTheirFolder) {
  settings.uriMode = kUriAny;
  Build();
  EnableTestFileSystems(ctx->Selector(), true, true);
  auto cloud = ctx->RegisterNewHandle(MemoryHandle("s3://b/dir"), O_RDONLY, "s3://b/dir", false, false);
  ASSERT_NE(cloud, nullptr);
  const char* names[] = {"s3:", "gs:", "az:", "testLocal:", "s3:/x", "s3:/", "gs:/b/k"};
  for (const char* name : names) {
    EXPECT_EQ(ctx->ResolveAtPath(cloud->fd(), name, nullptr), std::string("s3://b/dir/") + name);
  }
  // Against a cloud working directory (a shell's rm -rf * there) only a
  // full URI, or a URI of the directory itself or below it in any form, is
  // the program's own.
  const struct {
    const char* shown;
    const char* path;
    const char* resolved;
    const char* translated;
  } cases[] = {
      {"/tavo/s3/b/dir", "s3:", "s3://b/dir/s3:", "/tavo/s3/b/dir/s3:"},
      {"/tavo/s3/b/dir", "testLocal:", "s3://b/dir/testLocal:", "/tavo/s3/b/dir/testLocal:"},
      {"/tavo/s3/b/dir", "s3:/x", "s3://b/dir/s3:/x", "/tavo/s3/b/dir/s3:/x"},
      {"/tavo/s3/b/dir", "gs:/b/k", "s3://b/dir/gs:/b/k", "/tavo/s3/b/dir/gs:/b/k"},
      {"/tavo/s3/b/dir", "s3://other/z", "s3://other/z", "s3://other/z"},
      {"s3:/b/dir", "s3:/b/dir/f", "s3:/b/dir/f", "s3:/b/dir/f"},
      {"/tavo/s3/b/dir", "s3:/b/dir/sub", "s3:/b/dir/sub", "s3:/b/dir/sub"},
      {"s3:/b/dir", "s3:/b/directory", "s3://b/dir/s3:/b/directory", "s3:/b/dir/s3:/b/directory"},
  };
  for (const auto& c : cases) {
    ctx->SetWorkingDirectoryState("s3://b/dir", c.shown, "/", false);
    EXPECT_EQ(ctx->ResolveAtPath(kAtFdCwd, c.path, nullptr), c.resolved) << c.path;
    EXPECT_EQ(Translate(c.path).path, c.translated) << c.path;
  }
}

TEST_F(TranslationTest, VirtualRootTests) {
  Build();
  const struct {
    const char* path;
    bool root;
    bool above;
  } cases[] = {
      {"/tavo", true, false}, {"/tavo/", true, false}, {"tavo", false, false},
      {"/tavo//", false, false}, {"/tavox", false, false}, {"/tavo/x", false, false},
      {"/", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx->IsCloudRootPath(c.path), c.root) << c.path;
    EXPECT_EQ(ctx->IsAboveCloudRoot(c.path), c.above) << c.path;
  }
  settings.cloudRoot = "mnt/tavo";
  Build();
  for (const char* p : {"/mnt", "/mnt/"}) EXPECT_TRUE(ctx->IsAboveCloudRoot(p)) << p;
  for (const char* p : {"/mnt/tavo", "/", "/mn", "/mnt/x"}) EXPECT_FALSE(ctx->IsAboveCloudRoot(p)) << p;
  settings.cloud = 0;
  Build();
  EXPECT_FALSE(ctx->IsCloudRootPath("/mnt/tavo"));
}

}  // namespace
