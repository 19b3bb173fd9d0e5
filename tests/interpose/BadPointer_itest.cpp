// Bad pointers under preload (fixtures/bad_pointer_prog.c): every call
// that takes a path or fills a record answers a pointer it cannot use
// with EFAULT, as the C library does, on local and on test-cloud paths,
// and never faults.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

TEST(BadPointerTest, PathAndRecordCallsAnswerEfaultAsTheCLibraryDoes) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string program = FixturePath("bad_pointer_prog");
  int status = -1;
  TempDir plain;
  std::string expected = RunCommand(program + " '" + plain.path() + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << expected;
  ASSERT_EQ(expected.find("WRONG"), std::string::npos) << expected;

  TempDir local, cloud;
  const std::string preload = "LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' ";
  for (const std::string& where : {local.path(), "testLocal://?" + cloud.path()}) {
    SCOPED_TRACE(where);
    std::string out = RunCommand(preload + program + " '" + where + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);
  }
}

}  // namespace
