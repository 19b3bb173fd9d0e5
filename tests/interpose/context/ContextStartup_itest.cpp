// The process-wide context under preload: built at load, its exit step
// run once however the program ends, and man-db's sandbox left alone.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string Under(const std::string& command) {
  return "LD_PRELOAD=" + PreloadPath() + " TAVO_OPTIONS=loglevel=3 " + command + " 2>&1";
}

TEST(ContextStartupTest, StartUpLoggedAndExitStepOnce) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const struct {
    const char* how;
    std::string command;
  } cases[] = {
      {"exit", "sh -c 'exit 0'"},
      {"_exit", "perl -e 'use POSIX; POSIX::_exit(0)'"},
      {"return from main", "/bin/true"},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = RunCommand(Under(c.command), &status);
    EXPECT_EQ(status, 0) << c.how << ": " << out;
    EXPECT_GE(Count(out, "Start-up: "), 1) << c.how << ": " << out;
    // Each process of the command line logs its own start and exit once.
    EXPECT_EQ(Count(out, "Start-up: "), Count(out, "exit: ")) << c.how << ": " << out;
  }
}

TEST(ContextStartupTest, ManKeepsItsSandboxUnlessAsked) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  TempDir dir;
  std::string man = dir / "man";
  ASSERT_EQ(RunCommand("cp /usr/bin/env " + man + " && echo ok"), "ok\n");
  std::string plain = RunCommand("LD_PRELOAD=" + PreloadPath() + " " + man);
  EXPECT_EQ(plain.find("MAN_DISABLE_SECCOMP"), std::string::npos);
  std::string asked =
      RunCommand("LD_PRELOAD=" + PreloadPath() + " TAVO_MAN_DISABLE_SECCOMP=1 " + man);
  EXPECT_NE(asked.find("MAN_DISABLE_SECCOMP=1"), std::string::npos);
}

}  // namespace
