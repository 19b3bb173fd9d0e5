// fts under preload, as a program built with large-file support calls it:
// fts_open binds to fts64_open (glibc 2.34 and later), which must reach
// the emulation so that a test-cloud tree is walked like a local one.
// The test program runs itself under preload as the walking program.
#define _FILE_OFFSET_BITS 64
#include <fts.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/context/UnderPreload.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

constexpr const char* kRootVariable = "TAVO_TEST_FTS_ROOT";

// The walking program: one line per visit, "info level path".
struct WalkWhenAsked {
  WalkWhenAsked() {
    const char* root = getenv(kRootVariable);
    if (!root) return;
    char* paths[] = {const_cast<char*>(root), nullptr};
    FTS* walk = fts_open(paths, FTS_PHYSICAL | FTS_NOCHDIR, nullptr);
    if (!walk) {
      printf("open failed\n");
      exit(1);
    }
    while (FTSENT* p = fts_read(walk)) printf("%d %d %s\n", p->fts_info, p->fts_level, p->fts_path);
    fts_close(walk);
    exit(0);
  }
} walkWhenAsked;

std::string Walk(const std::string& root, bool preload) {
  std::string env = std::string(kRootVariable) + "='" + root + "'";
  if (preload) return RunUnderPreload(env, SelfProgram());
  return RunCommand(env + " " + SelfProgram());
}

TEST(FtsPreload, CloudTreeWalksLikeTheLocalOne) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "sub").c_str(), 0755), 0);
  std::ofstream(tmp / "sub/f") << "x";
  std::string uri = "testLocal://?" + tmp.path();
  std::string cloud = Walk(uri, true);
  std::string expected = "1 0 " + uri + "\n1 1 " + uri + "/sub\n8 2 " + uri + "/sub/f\n6 1 " +
                         uri + "/sub\n6 0 " + uri + "\n";
  EXPECT_EQ(cloud, expected);
  // The same local tree through the emulation and through the C library.
  std::string local = Walk(tmp.path(), false);
  EXPECT_EQ(Walk(tmp.path(), true), local);
}

}  // namespace

namespace {

// The walk's statuses come from the same stat as the program's own: the
// virtual root is a directory (040555), not an entry without a status.
TEST(FtsPreload, VirtualRootIsADirectory) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string walk = Walk("/tavo", true);
  EXPECT_EQ(walk.substr(0, walk.find('\n') + 1), "1 0 /tavo\n") << walk;
}

}  // namespace
