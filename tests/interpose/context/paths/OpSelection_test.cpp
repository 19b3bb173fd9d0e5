#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/CloudUri.h"
#include "interpose/context/paths/PathLists.h"
#include "tests/support/ContextFixture.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class SelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((dir / "target").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
  }
  std::string Select(const std::string& path, int mode, ClientFS** fs = nullptr) {
    return ctx->SelectClientFSForOp(path.c_str(), mode, settings.uriMode, settings.cloud, fs);
  }

  TempDir dir;
  GlobalOptions settings = DefaultSettings();
  std::unique_ptr<AlternateFS> ctx = MakeContext(settings);
};

// The walk flag word of each mode shows in whether a final symbolic link
// is followed; modes without a walk answer nothing.
TEST_F(SelectionTest, ModeTable) {
  const std::string link = dir / "link";
  const std::string target = dir / "target";
  const struct {
    int mode;
    std::string expected;
  } cases[] = {
      {0, link},   {1, target}, {2, link}, {4, target}, {5, link},  {6, link},
      {10, link},  {11, target}, {3, ""},  {7, ""},     {8, ""},     {9, ""},
      {12, ""},
  };
  for (const auto& c : cases) {
    ClientFS* fs = nullptr;
    EXPECT_EQ(Select(link, c.mode, &fs), c.expected) << "mode " << c.mode;
    if (!c.expected.empty()) {
      EXPECT_EQ(fs, ctx->Selector().GetLocalClientFS()) << c.mode;
    }
  }
}

TEST_F(SelectionTest, EmptyPathSelectsNothingAndKeepsErrno) {
  int flags = 0;
  ClientFS* fs = nullptr;
  errno = EINTR;
  EXPECT_EQ(ctx->SelectClientFSForOp("", 1, 3, true, &fs, &flags), "");
  EXPECT_EQ(flags, 1);
  EXPECT_EQ(errno, EINTR);
  errno = EINTR;
  EXPECT_EQ(Select(dir / "missing/x", 1), "");
  EXPECT_EQ(errno, EINTR);  // only ELOOP is left behind
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  EXPECT_EQ(Select(dir / "loop", 1), "");
  EXPECT_EQ(errno, ELOOP);
}

TEST_F(SelectionTest, FirstRoutedPathSwitchesToTheAggregate) {
  ClientFS* local = ctx->Selector().GetLocalClientFS();
  EXPECT_EQ(Select(dir / "target", 1), dir / "target");
  EXPECT_EQ(ctx->ActiveClientFS(), local);
  ClientFS* fs = nullptr;
  EXPECT_EQ(Select("s3://bucket/key", 10, &fs), "s3://bucket/key");
  EXPECT_NE(fs, local);
  EXPECT_EQ(ctx->ActiveClientFS(), &ctx->Aggregate());
  EXPECT_EQ(ctx->ParseCloudPath("s3://bucket/d/key").bucket, "bucket");
  EXPECT_TRUE(ctx->ParseCloudPath((dir / "target").c_str()).empty());
}

TEST_F(SelectionTest, SchemeSwitches) {
  ClientFS* local = ctx->Selector().GetLocalClientFS();
  ClientFS* fs = nullptr;
  ctx->EnableS3Schemes(false);
  EXPECT_EQ(ctx->Selector().Select("s3://bucket/key", 3, true).fs, local);
  ctx->EnableS3Schemes(true);
  (void)Select("s3://bucket/key", 1, &fs);
  EXPECT_NE(fs, local);
  // Test back ends need the context's permission.
  EXPECT_TRUE(ctx->EnableTestFileSystems(true));
  EXPECT_FALSE(ctx->Selector().ContainsScheme("testLocal"));
  auto allowed = MakeContext(settings, true);
  EXPECT_TRUE(allowed->EnableTestFileSystems(true));
  EXPECT_TRUE(allowed->Selector().ContainsScheme("testLocal"));
  std::string p = "testLocal://?" + (dir / "target");
  EXPECT_EQ(allowed->SelectClientFSForOp(p.c_str(), 1, 3, true, &fs), p);
  EXPECT_NE(fs, allowed->Selector().GetLocalClientFS());
  EXPECT_FALSE(allowed->EnableTestFileSystems(false));
  EXPECT_EQ(allowed->Selector().Select(p.c_str(), 3, true).fs,
            allowed->Selector().GetLocalClientFS());
}

TEST_F(SelectionTest, VirtualFormOfAtSelection) {
  settings.uriMode = 0;
  ctx = MakeContext(settings);
  ClientFS* fs = nullptr;
  // A faking directory handle selects with strict URIs even though the
  // settings switch URIs off.
  auto h = ctx->RegisterNewHandle(MemoryHandle("s3://bucket"), O_RDONLY, "s3://bucket", false,
                                  false);
  EXPECT_EQ(ctx->SelectClientFSForAt(h->fd(), "key", 1, true, &fs), "s3://bucket/key");
  EXPECT_EQ(ctx->SelectClientFSForAt(kAtFdCwd, (dir / "target").c_str(), 1, true, &fs),
            dir / "target");
}

TEST(PathListsTest, Patterns) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"abc", "abc", true},     {"abc", "abcd", false},   {"a*", "abc", true},
      {"*.log", "x.log", true}, {"*.log", "x.txt", false}, {"a*c", "abc", true},
      {"a*c", "ab", false},     {"a*b*c", "aXbYc", true},  {"a*b*c", "aXcYb", false},
      {"*", "", true},          {"a**c", "abc", true},     {"ab*ba", "aba", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchNamePattern(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
  }
  EXPECT_TRUE(MatchPathOrBaseName("*.tmp", "/a/b/c.tmp"));
  EXPECT_TRUE(MatchPathOrBaseName("c.tmp", "/a/b/c.tmp"));
  EXPECT_FALSE(MatchPathOrBaseName("b", "/a/b/c.tmp"));

  const struct {
    const char* list;
    const char* path;
    bool match;
  } lists[] = {
      {"*.o:*.a", "/x/lib.a", true},
      {"*.o:*.a", "/x/lib.so", false},
      {"*.tmp@prog", "/x/y.tmp", true},
      {"*.tmp@other", "/x/y.tmp", false},
      {"@prog", "/any/path", true},
      {"*.tmp@*", "/x/y.tmp", true},
      {"*.tmp@", "/x/y.tmp", true},
      {"", "/x", false},
  };
  for (const auto& c : lists) {
    EXPECT_EQ(MatchPathListFor(c.list, c.path, "prog"), c.match) << c.list << " " << c.path;
  }
}

TEST(PathListsTest, WriteSelection) {
  GlobalOptions settings = DefaultSettings();
  auto ctx = MakeContext(settings);
  EXPECT_TRUE(ctx->IsWriteSelectedPath("/x/a.txt"));
  settings.wrExclude = "*.txt";
  ctx = MakeContext(settings);
  EXPECT_FALSE(ctx->IsWriteSelectedPath("/x/a.txt"));
  EXPECT_TRUE(ctx->IsWriteSelectedPath("/x/a.bin"));
  settings.wrInclude = "/x/*";
  ctx = MakeContext(settings);
  EXPECT_FALSE(ctx->IsWriteSelectedPath("/y/a.bin"));
  EXPECT_TRUE(ctx->IsWriteSelectedPath("/x/a.bin"));
  EXPECT_EQ(ctx->InterceptLocalWrites("/x/a.bin"), 0);
}

TEST(PathListsTest, SuffixesAndExtensions) {
  std::string out = "unchanged";
  EXPECT_TRUE(EndsWithNoCase("file.GZ", ".gz"));
  EXPECT_FALSE(EndsWithNoCase(".gz", ".gz"));  // the suffix must be shorter
  EXPECT_FALSE(EndsWithNoCase(nullptr, ".gz"));
  EXPECT_TRUE(ReplaceSuffixNoCase("a.TAR.GZ", ".gz", ".x", &out));
  EXPECT_EQ(out, "a.TAR.x");
  EXPECT_FALSE(ReplaceSuffixNoCase("a.bz2", ".gz", ".x", &out));
  EXPECT_EQ(out, "a.TAR.x");
  EXPECT_EQ(FileExtension("a.b.c"), "c");
  EXPECT_EQ(FileExtension("noext"), "");
  EXPECT_EQ(FileExtension("dot."), "");
}

TEST(CloudUriTextTest, ComposedForms) {
  const struct {
    const char *account, *bucket, *prefix, *name, *scheme, *text;
  } cases[] = {
      {"", "b", "d/", "f", "s3", "s3://b/d/f"},
      {"a", "c", "d/", "f", "az", "az://a/c/d/f"},
      {"", "b", "", "f", "s3", "s3://b/f"},
      {"", "b", "d", "f", "gs", "gs://b/d/f"},
  };
  for (const auto& c : cases) {
    CLOUDURI uri;
    uri.account = c.account;
    uri.bucket = c.bucket;
    uri.prefix = c.prefix;
    uri.name = c.name;
    uri.scheme = c.scheme;
    EXPECT_EQ(CLOUDURI::ToUri(uri), c.text);
  }
}

}  // namespace
