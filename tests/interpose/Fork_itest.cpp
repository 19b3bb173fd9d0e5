// fork under preload with test-cloud descriptors open (fixtures/fork_prog.c):
// parent and child keep reading and writing through their descriptors, a
// child's close leaves the parent's descriptors working, and forks while
// other threads are inside the context neither deadlock nor break them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

class ForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    std::mt19937 gen(11);
    source.resize(40000);
    for (auto& c : source) c = static_cast<char>(gen());
    WriteFileText(dir / "src", source);
  }
  std::string Run(const std::string& scenario, int* status) {
    std::string env = "LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' ";
    return RunCommand(env + FixturePath("fork_prog") + " " + scenario + " '" + dir.path() +
                          "' 2>&1",
                      status);
  }

  TempDir dir;
  std::string source;
};

TEST_F(ForkTest, ScenariosUnderPreload) {
  const struct {
    const char* scenario;
    const char* what;
  } cases[] = {
      {"readwrite", "inherited reading and writing descriptors in parent and child"},
      {"busy", "forks while threads open, read, close, list and stat cloud files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string out = Run(c.scenario, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(ReadFileText(dir / "src"), source);
  }
  EXPECT_EQ(ReadFileText(dir / "out"), "before fork\nafter fork\n");
  EXPECT_EQ(ReadFileText(dir / "child"), "written by the child\n");
}

}  // namespace
