/*
 * Checks path helpers against fixed tables and the real file system. Normalizing is pure text
 * work, so its cases need no files, while partial resolution runs over links made in a temporary
 * folder and is compared with what realpath says. The mount point test relies on the machine's own
 * /proc. Mount prefixes are tested first from plain arguments and then through the process-wide
 * value, which depends on the environment at its first use.
 */
#include "clientfs/PathText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "tests/support/TestEnv.h"

namespace {

struct NormalizeCase {
  const char* input;
  size_t start;
  const char* expected;
  // Offset where the edit begins, or -1 when the text stays as it was. It can lie before the first
  // differing character: "/a/b/../c" gives 2, the slash before the dropped "b", though the texts
  // first differ at 3.
  int changedAt;
};

TEST(NormalizePath, Cases) {
  const NormalizeCase cases[] = {
      {"/a/./b//c/../d", 0, "/a/b/d", 2},
      {"/a/b/d", 0, "/a/b/d", -1},
      {"a/../b", 0, "b", 0},
      {"../../x", 0, "../../x", -1},
      {"/../x", 0, "/x", 0},
      {"/a/b/../c", 0, "/a/c", 2},
      {"/.", 0, "/", 0},
      {"/a/.", 0, "/a", 2},
      {"/..", 0, "/", 0},
      {"a/..", 0, ".", 0},
      {"/a/b/..", 0, "/a", 2},
      {"../..", 0, "../..", -1},
      {"x/../..", 0, "..", 0},
      {"./a", 0, "a", 0},
      {"./", 0, "./", -1},
      {"././a//b", 0, "a/b", 0},
      {"/a///b", 0, "/a/b", 2},
      {"/a/b/../../c", 0, "/c", 0},
      // A start offset leaves the text before it alone.
      {"//a//b", 3, "//a/b", 3},
      {"/a/b/c//d", 6, "/a/b/c/d", 6},
      // Offset 1 without a "/" there behaves like offset 0; with one, the
      // leading "./" is left alone.
      {"././b", 1, "./b", 1},
      {"a/./b", 1, "a/b", 1},
      {"ab//c", 1, "ab/c", 2},
  };
  for (const auto& c : cases) {
    // A copy, because NormalizePath edits its argument in place.
    std::string path = c.input;
    int changed = NormalizePath(path, c.start);
    EXPECT_EQ(path, c.expected) << c.input << " from " << c.start;
    EXPECT_EQ(changed, c.changedAt) << c.input << " from " << c.start;
  }
}

// Gives "" when realpath fails.
std::string Real(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? buf : "";
}

TEST(ResolvePathPartially, ExistingAndMissingParts) {
  tavo::test::TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", (dir / "rel").c_str()), 0);
  // The target is never created, so realpath fails on this link and the resolver has to read its
  // text.
  ASSERT_EQ(symlink((dir / "gone/deeper").c_str(), (dir / "dangling").c_str()), 0);
  // The temporary folder may itself lie behind a link, so expectations start from its resolved
  // form.
  std::string base = Real(dir.path());

  // Whole path exists: realpath's answer.
  EXPECT_EQ(ResolvePathPartially(dir / "rel"), base + "/real");
  // The last two components do not exist: the rest is resolved and they stay.
  EXPECT_EQ(ResolvePathPartially(dir / "rel/x/y"), base + "/real/x/y");
  // The missing "x" is cancelled by ".." as text, and the trailing slash goes.
  EXPECT_EQ(ResolvePathPartially(dir / "rel/x/../y/"), base + "/real/y");
  // A dangling link is followed as text.
  EXPECT_EQ(ResolvePathPartially(dir / "dangling/z"), base + "/gone/deeper/z");
  // Made absolute from "/"; trailing slashes dropped.
  EXPECT_EQ(ResolvePathPartially("//no-such-top/a//"), "/no-such-top/a");
  EXPECT_EQ(ResolvePathPartially(""), "");
  EXPECT_EQ(ResolvePathPartially("/"), "/");
  // A single name under "/": missing, a folder, a link, a dot.
  auto real = [](const char* path) {
    char out[PATH_MAX];
    // Computed because /tmp and /lib are links on some systems; "?" can't equal an absolute path.
    return std::string(realpath(path, out) ? out : "?");
  };
  for (auto [path, expected] : {std::pair<const char*, std::string>{"/no-such-top", "/no-such-top"},
                                {"tmp", real("/tmp")},
                                {"/lib", real("/lib")},
                                {"/.", "/"},
                                {"/..", "/"}})
    EXPECT_EQ(ResolvePathPartially(path), expected) << path;
}

// The link names itself, so realpath can't resolve it. The call must still return and keep the
// unresolved text; the exact prefix is left open.
TEST(ResolvePathPartially, LinkLoopEnds) {
  tavo::test::TempDir dir;
  ASSERT_EQ(symlink("loop", (dir / "loop").c_str()), 0);
  std::string out = ResolvePathPartially(dir / "loop/a");
  EXPECT_NE(out.find("loop/a"), std::string::npos) << out;
}

TEST(MountPointOf, RootAndOtherDevices) {
  EXPECT_EQ(MountPointOf("/"), "");
  EXPECT_EQ(MountPointOf("/no/such/path"), "");
  struct stat root, proc;
  ASSERT_EQ(stat("/", &root), 0);
  ASSERT_EQ(stat("/proc/self", &proc), 0);
  // The expectations below hold only where /proc is a separate device from "/".
  if (root.st_dev == proc.st_dev) GTEST_SKIP() << "/proc is not its own mount here";
  EXPECT_EQ(MountPointOf("/proc/self/fd"), "/proc/");
  EXPECT_EQ(MountPointOf("/proc/"), "/proc/");
}

TEST(MountPrefixes, FromEnvironmentValues) {
  struct Case {
    const char* point;
    const char* subdir;
    const char* wantPoint;  // null: none
    const char* wantReplacement;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr},
      {"/mnt/a", "/mnt/a", nullptr, nullptr},
      {"/mnt/a", nullptr, "/mnt/a", nullptr},
      {"/mnt/a", "/data", "/mnt/a", "/data"},
      {nullptr, "/data", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    MountPrefixes m = MountPrefixes::From(c.point, c.subdir);
    EXPECT_EQ(m.mountPoint.has_value(), c.wantPoint != nullptr);
    // EXPECT_EQ doesn't stop the test, so this keeps a failed case from dereferencing an empty
    // optional.
    if (c.wantPoint && m.mountPoint) {
      EXPECT_EQ(*m.mountPoint, c.wantPoint);
    }
    EXPECT_EQ(m.replacement.has_value(), c.wantReplacement != nullptr);
    if (c.wantReplacement && m.replacement) {
      EXPECT_EQ(*m.replacement, c.wantReplacement);
    }
  }
}

// Needs to make the process's first GetMountPrefixes call. Equal values yield no mount point;
// after the change to "/other" a fresh read would yield "/mnt/x", so its absence shows the first
// result was kept.
TEST(MountPrefixes, ReadOnceFromEnvironment) {
  tavo::test::SetEnv("QK_MOUNTPOINT", "/mnt/x", 1);
  tavo::test::SetEnv("QK_MOUNTSUBDIR", "/mnt/x", 1);
  const MountPrefixes& first = GetMountPrefixes();
  EXPECT_FALSE(first.mountPoint.has_value());
  tavo::test::SetEnv("QK_MOUNTSUBDIR", "/other", 1);
  EXPECT_EQ(&GetMountPrefixes(), &first);
  EXPECT_FALSE(GetMountPrefixes().mountPoint.has_value());
}

}  // namespace
