// What preload costs a process that touches no cloud path: it loads no
// shared library beyond the C library's and the shared store's (it used to
// load libcurl, OpenSSL and pugixml with their trees), the thread id is
// asked of the kernel at most once per thread (it used to be asked on every
// entry of the environment map's lock and of the statics' guard), and the
// shared store stays closed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

// The count of one system call in the summary of `strace -f -c`; 0 when it
// does not appear.
long CallCount(const std::string& summary, const std::string& call) {
  std::istringstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    std::string columns[6];
    int n = 0;
    while (fields >> word && n < 6) columns[n++] = word;
    if (n >= 5 && columns[n - 1] == call) return std::stol(columns[3]);
  }
  return 0;
}

class StartupCostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  }
  std::string Strace(const std::string& flags, const std::string& program) {
    return RunCommand("strace -f " + flags + " -E LD_PRELOAD='" + PreloadPath() + "' -o /dev/stdout " +
                      program + " 2>/dev/null");
  }
};

TEST(StartupCost, PreloadNeedsOnlyTheCLibraryAndTheStore) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2",
                                         "libdl.so.2", "libpthread.so.0",
                                         // the unwinder glibc cancels threads with
                                         "libgcc_s.so.1",
                                         // the shared store, opened on first need
                                         "liblmdb.so.0"};
  int status = -1;
  std::string out = RunCommand("readelf -d '" + PreloadPath() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  int needed = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    size_t open = line.find('['), close = line.find(']');
    ASSERT_NE(close, std::string::npos) << line;
    std::string name = line.substr(open + 1, close - open - 1);
    EXPECT_TRUE(allowed.count(name)) << "preload needs " << name;
    ++needed;
  }
  EXPECT_GT(needed, 0) << out;
}

TEST_F(StartupCostTest, OneGettidPerThreadAndNoStore) {
  // /bin/true has one thread; sh runs a child process (one thread more).
  const struct {
    const char* program;
    long threads;
  } cases[] = {
      {"/bin/true", 1},
      {"/bin/sh -c '/bin/true; :'", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    std::string summary = Strace("-c", c.program);
    ASSERT_NE(summary.find("total"), std::string::npos) << summary;
    EXPECT_LE(CallCount(summary, "gettid"), c.threads) << summary;
    std::string files = Strace("-e trace=%file", c.program);
    EXPECT_EQ(files.find(".mdb"), std::string::npos) << files;
    EXPECT_EQ(files.find("tavo.db64"), std::string::npos) << files;
  }
}

}  // namespace
