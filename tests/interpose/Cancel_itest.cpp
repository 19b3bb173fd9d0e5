// Thread cancellation under preload (fixtures/cancel_prog.c): a thread
// cancelled while blocked in read, write, open of a fifo or fcntl(F_SETLKW),
// or in a read of a test-cloud file, ends as it does without preload
// (glibc unwinds it through the interposed call), and the program goes on
// using its descriptors.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

TEST(CancelTest, CancelledThreadsUnwindThroughTheExports) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  int status = -1;
  std::string out = RunCommand("LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' " +
                                   FixturePath("cancel_prog") + " '" + dir.path() + "' 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
}

}  // namespace
