// fcntl of an unmodified C program under preload on the test cloud: the
// status flags, duplicates and record locks of its descriptors act on the
// cloud file, not on the "/dev/null" placeholder the descriptors stand on
// (which answered F_GETFL with its own flags and refused locks with EBADF).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

TEST(FcntlTest, CloudDescriptorsAnswerForTheirFiles) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  for (const char* what : {"flags", "dups", "locks"}) {
    int status = -1;
    std::string out =
        RunCommand("LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' " +
                       FixturePath("fcntl_prog") + " " + what + " " + dir.path() + " 2>&1",
                   &status);
    EXPECT_EQ(status, 0) << what << ":\n" << out;
  }
}

}  // namespace
