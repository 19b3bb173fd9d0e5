#include "common/CloudLog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "common/EnvMap.h"

namespace {

// The log reads its settings through the environment map; tests set them
// there, leaving the real environment alone.
void Configure(const char* cloudDebug, const char* log) {
  if (cloudDebug) {
    SetEnvIfLoaded("TAVO_CLOUD_DEBUG", cloudDebug, 1);
  } else {
    UnsetEnvIfLoaded("TAVO_CLOUD_DEBUG");
  }
  if (log) {
    SetEnvIfLoaded("TAVO_LOG", log, 1);
  } else {
    UnsetEnvIfLoaded("TAVO_LOG");
  }
  DestroyCloudLog();
  CreateCloudLog();
}

// A lower-case folder of its own (the settings text is lowered, paths too).
class LogDir {
 public:
  LogDir() : path_("/tmp/tavolog" + std::to_string(getpid()) + "/") {
    std::filesystem::remove_all(path_);
    mkdir(path_.c_str(), 0700);
  }
  ~LogDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CloudLogTest : public testing::Test {
 protected:
  void TearDown() override { Configure(nullptr, nullptr); DestroyCloudLog(); }
};

TEST_F(CloudLogTest, SettingsFromTheEnvironment) {
  struct Case {
    const char* cloudDebug;  // null: not set
    const char* log;
    int threshold;
    bool access, hexdump;
  } cases[] = {
      {nullptr, nullptr, 6, false, false},
      {nullptr, "debug", 3, false, false},
      {nullptr, "DEBUG", 3, false, false},
      {nullptr, "warning,error", 6, false, false},
      {nullptr, "bogus,,dev", 4, false, false},
      {"trace", "error", 2, false, false},
      {"", "debug", 6, false, false},  // set but empty hides TAVO_LOG
      {nullptr, "access", 6, true, false},
      {nullptr, "hexdump,trace", 2, false, true},
      {nullptr, "diag", 1, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cloudDebug ? c.cloudDebug : "<unset>") + " / " + (c.log ? c.log : "<unset>"));
    Configure(c.cloudDebug, c.log);
    ASSERT_NE(CloudLog::Instance(), nullptr);
    EXPECT_EQ(CloudLog::Instance()->threshold(), c.threshold);
    EXPECT_EQ(CloudLogIsEnabled(LOG_ACCESS), c.access);
    EXPECT_EQ(CloudLogIsEnabled(LOG_DUMP), c.hexdump);
    EXPECT_EQ(CloudLogIsEnabled(LOG_DEBUG), c.threshold <= LOG_DEBUG);
    EXPECT_TRUE(CloudLogIsEnabled(7));  // passes the test, but has no header
  }
}

TEST_F(CloudLogTest, LineFormatOnStandardError) {
  Configure(nullptr, nullptr);
  std::string out;
  pthread_t self{};
  std::thread worker([&] {
    pthread_setname_np(pthread_self(), "logworker");
    self = pthread_self();
    testing::internal::CaptureStderr();
    CloudLogPrintf(LOG_ERROR, "hello %d", 5);
    CloudLogPrintf(LOG_WARNING, "below the threshold");
    CloudLogPrintf(7, "no header for this level");
    out = testing::internal::GetCapturedStderr();
  });
  worker.join();
  std::string expected = R"(tavo: \[ERROR\]\[\d\d/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\]\[P/T: )" +
                         std::to_string(getpid()) + ":logworker\\(" +
                         std::to_string(static_cast<unsigned long>(self)) + "\\)\\] hello 5\n";
  EXPECT_TRUE(std::regex_match(out, std::regex(expected))) << out;
}

TEST_F(CloudLogTest, NothingBeforeCreationOrAfterDestruction) {
  Configure(nullptr, "trace,access,hexdump");
  DestroyCloudLog();
  testing::internal::CaptureStderr();
  CloudLogPrintf(LOG_ERROR, "dropped");
  HexDump(LOG_ERROR, "abc", 3, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  for (int level : {1, 2, 3, 4, 5, 6, 7, 100, 101}) EXPECT_FALSE(CloudLogIsEnabled(level)) << level;
}

// Exit destroys the log while other threads may still print through it:
// a print that began before the destruction reads no freed memory, and
// the next creation takes the same memory again.
TEST_F(CloudLogTest, PrintsWhileTheLogIsDestroyedReadNoFreedMemory) {
  Configure(nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread printer([&stop] {
    while (!stop.load()) CloudLogPrintf(LOG_DEBUG, "%d", 1);
  });
  CloudLog* first = CloudLog::Instance();
  for (int i = 0; i < 2000; ++i) {
    DestroyCloudLog();
    CreateCloudLog();
  }
  stop.store(true);
  printer.join();
  EXPECT_EQ(CloudLog::Instance(), first);
}

TEST(SanitizeLogText, UnprintableRunsBecomeQuestionMarks) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x\x01y", "x?y"},
      {"caf\xc3\xa9\n", "caf???"},      // the newline joins the run
      {"tab\there\n", "tab\there\n"},    // TAB and LF alone are printable
      {"esc\x1b[0m\x7f", "esc\x1b[0m\x7f"},  // so are ESC and DEL
      {"a\x02\x1b\tb", "a???b"},        // ESC and TAB inside a run are taken in
      {std::string("\x80\x81\x82z"), "???z"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(SanitizeLogText(text.data(), text.size() + 1), c.in.size());
    EXPECT_EQ(text, c.out);
  }
  std::string bounded = "\x01\x01\x01";
  SanitizeLogText(bounded.data(), 2);  // never looks past the capacity
  EXPECT_EQ(bounded, "??\x01");
}

// Header, message and newline are formatted into 2048 bytes.
TEST_F(CloudLogTest, LineLimit) {
  Configure(nullptr, nullptr);
  testing::internal::CaptureStderr();
  CloudLogPrintf(LOG_ERROR, "%s", "");
  std::string empty = testing::internal::GetCapturedStderr();
  ASSERT_EQ(empty.back(), '\n');
  size_t header = empty.size() - 1 - strlen("tavo: ");

  struct Case {
    size_t message;
    size_t line;  // what follows "tavo: "
    bool newline;
  } cases[] = {
      {2046 - header, 2047, true},   // fits with its newline
      {2047 - header, 2047, false},  // fills the buffer: no newline
      {3000, 2047, false},           // cut
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    CloudLogPrintf(LOG_ERROR, "%s", std::string(c.message, 'a').c_str());
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.size() - strlen("tavo: "), c.line);
    EXPECT_EQ(out.back() == '\n', c.newline);
  }
  testing::internal::CaptureStderr();
  CloudLogPrintf(LOG_ERROR, "caf\xc3\xa9");
  CloudLogPrintf(LOG_ERROR, "ends\n");
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("] caf???tavo: "), std::string::npos) << out;
  EXPECT_NE(out.find("] ends\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("ends\n\n"), std::string::npos);
}

TEST_F(CloudLogTest, DiagnosticsWindow) {
  LogDir dir;
  std::string file = dir.path() + "diag.log";
  Configure(nullptr, file.c_str());
  CloudLog* log = CloudLog::Instance();
  testing::internal::CaptureStderr();
  CloudLogPrintf(LOG_DIAG, "hidden");
  log->EnableDiagnostics(1);
  log->EnableDiagnostics(100000);  // already on: changes nothing
  usleep(3000);                    // the window has run out
  CloudLogPrintf(LOG_DIAG, "last diag line");
  CloudLogPrintf(LOG_DIAG, "hidden again");
  std::string err = testing::internal::GetCapturedStderr();
  // The banners go to standard error even with a log file as output.
  EXPECT_EQ(err, "tavo: **  Enabling diagnostics  **\ntavo: **  Disabling diagnostics  **\n");
  std::string lines = ReadFile(file);
  EXPECT_EQ(lines.find("hidden"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[DIAG]"), std::string::npos);
  EXPECT_NE(lines.find("] last diag line\n"), std::string::npos);
  EXPECT_EQ(log->threshold(), LOG_ERROR);
}

TEST_F(CloudLogTest, HexDumpRows) {
  Configure(nullptr, "hexdump");
  unsigned char bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<unsigned char>(i);
  testing::internal::CaptureStderr();
  HexDump(bytes, sizeof bytes, 256);
  HexDump(LOG_DEBUG, bytes, sizeof bytes, 0);  // below the threshold
  HexDump(nullptr, 4, 0);
  std::string out = testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
  ASSERT_EQ(lines.size(), 3u) << out;
  char address[64];
  snprintf(address, sizeof address, "[HexDump] buffer address: %p", static_cast<void*>(bytes));
  EXPECT_EQ(lines[0], address);
  EXPECT_EQ(lines[1], "[HexDump] 000000000100: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f ");
  EXPECT_EQ(lines[2], "[HexDump] 000000000110: 10 11 12 13 " + std::string(36, ' '));
  EXPECT_EQ(out.substr(0, 12), "tavo: [DUMP]");
}

TEST_F(CloudLogTest, LogFileDestinations) {
  LogDir dir;
  // A folder gets a file per process, named after the program and pid.
  Configure(nullptr, ("debug," + dir.path()).c_str());
  CloudLogPrintf(LOG_DEBUG, "to the folder");
  std::string perProcess = dir.path() + program_invocation_short_name + "_" + std::to_string(getpid()) + ".cloud.log";
  EXPECT_NE(ReadFile(perProcess).find("] to the folder\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(perProcess.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A fixed path is truncated; capitals in the settings are lowered.
  std::string fixed = dir.path() + "fixed.log";
  { std::ofstream(fixed) << "old contents\n"; }
  Configure(nullptr, (dir.path() + "FIXED.LOG").c_str());
  CloudLogPrintf(LOG_ERROR, "fresh");
  std::string text = ReadFile(fixed);
  EXPECT_EQ(text.find("old contents"), std::string::npos);
  EXPECT_NE(text.find("] fresh\n"), std::string::npos);

  // Names that cannot be opened safely leave the output on standard error:
  // a missing folder, a symbolic link planted at a fixed name, an existing
  // file at the predictable per-process name.
  std::string target = dir.path() + "target";
  { std::ofstream(target) << "keep\n"; }
  ASSERT_EQ(symlink(target.c_str(), (dir.path() + "link.log").c_str()), 0);
  for (std::string setting : {dir.path() + "missing/", dir.path() + "link.log", dir.path()}) {
    SCOPED_TRACE(setting);
    Configure(nullptr, setting.c_str());
    EXPECT_EQ(CloudLog::Instance()->output(), stderr);
    testing::internal::CaptureStderr();
    CloudLogPrintf(LOG_ERROR, "on stderr");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("] on stderr\n"), std::string::npos);
  }
  EXPECT_EQ(ReadFile(target), "keep\n");
}

}  // namespace
