// Twine settings at start-up under preload: a cloud folder that no scheme
// serves is reported, Twine stays off, and the program gets the file-lock
// manager instead (flock on a test-cloud file works).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

TEST(TwineStartupTest, UnservedCloudFolderFallsBackToFileLocks) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  WriteFileText(dir / "f", "x");
  int status = -1;
  std::string out = RunCommand("TAVO_LOG=error TAVO_OPTIONS='+debugtest hfs=" + dir.path() +
                                   ":nosuchscheme://bucket' LD_PRELOAD=" + PreloadPath() +
                                   " flock 'testLocal://?" + dir.path() + "/f' echo locked 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Twine disabled - invalid object path 'nosuchscheme://bucket/' did not "
                     "match a cloud service uri"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("HFS enabled"), std::string::npos) << out;
  EXPECT_NE(out.find("locked\n"), std::string::npos) << out;
}

}  // namespace
