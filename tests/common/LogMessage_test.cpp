#include "common/LogMessage.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "common/GlobalOptions.h"
#include "tests/support/TestEnv.h"

TEST(LogMessage, StandardErrorFollowsDebugLevel) {
  struct Case {
    int optionLevel;
    bool printed;
  } cases[] = {{2, false}, {3, true}, {5, true}};
  for (const auto& c : cases) {
    LogOptions options;
    options.debugLevel = c.optionLevel;
    testing::internal::CaptureStderr();
    LogMessage(options, 3).Printf("Start-up: %s\n", "prog");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed ? "Start-up: prog\n" : "");
    EXPECT_EQ(DebugLevelAtLeast(options, 3), c.printed);
  }
}

TEST(LogMessage, FileLinesCarryUtcStampAndPid) {
  tavo::test::TempDir dir;
  LogOptions options;
  options.logToFile = true;
  options.logFilePath = dir / "tavo.log";
  EXPECT_TRUE(DebugLevelAtLeast(options, 3));  // the file alone enables it
  testing::internal::CaptureStderr();
  LogMessage(options, 3).Printf("exit: %s\n", "one");
  LogMessage(options, 3).Printf("Stats: %d\n", 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  std::string pid = std::to_string(getpid());
  std::regex line("\\d{4}-\\d\\d-\\d\\d@\\d\\d:\\d\\d:\\d\\d:" + pid + ":exit: one\n" +
                  "\\d{4}-\\d\\d-\\d\\d@\\d\\d:\\d\\d:\\d\\d:" + pid + ":Stats: 2\n");
  std::string text = tavo::test::ReadFileText(options.logFilePath);
  EXPECT_TRUE(std::regex_match(text, line)) << text;
}

TEST(LogMessage, UnopenableLogFileIsRememberedAndSkipped) {
  tavo::test::TempDir dir;
  LogOptions options;
  options.debugLevel = 3;
  options.logToFile = true;
  options.logFilePath = dir / "missing/folder/tavo.log";
  testing::internal::CaptureStderr();
  LogMessage(options, 3).Printf("first\n");
  EXPECT_FALSE(GetLogTargets(options, 3).toFile);
  LogMessage(options, 3).Printf("second\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "first\nsecond\n");

  // Another path is tried again.
  options.logFilePath = dir / "ok.log";
  EXPECT_TRUE(GetLogTargets(options, 3).toFile);
}

// The options come from the primary record. A message keeps a pointer to
// the log path, so a change must give a new set, not rewrite the old one.
TEST(LogMessage, CurrentOptionsFollowThePrimaryRecord) {
  GlobalOptions& p = GetGlobalOptions().primary;
  const GlobalOptions saved = p;
  p.logLevel = 4;
  p.logToFile = 1;
  p.logFileName = "/tmp/a.log";
  const LogOptions& first = CurrentLogOptions();
  EXPECT_EQ(first.debugLevel, 4);
  EXPECT_TRUE(first.logToFile);
  EXPECT_EQ(first.logFilePath, "/tmp/a.log");
  EXPECT_EQ(&CurrentLogOptions(), &first);  // unchanged record: the same set

  p.logFileName = "/tmp/b.log";
  EXPECT_EQ(CurrentLogOptions().logFilePath, "/tmp/b.log");
  EXPECT_EQ(first.logFilePath, "/tmp/a.log");
  p = saved;
}
