// What preload costs a process that touches no cloud path: it loads no
// shared library beyond the C library's (it used to load libcurl, OpenSSL,
// pugixml and LMDB with their trees), nor the cloud engine, the thread id is
// asked of the kernel at most once per thread (it used to be asked on every
// entry of the environment map's lock and of the statics' guard), and the
// shared store stays closed. A process that does touch a cloud path loads
// the engine; without it, cloud calls fail with EIO after one log line.
#include <errno.h>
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

TEST(StartupCost, PreloadNeedsOnlyTheCLibrary) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  // Not libgcc_s either: the unwinder is opened on the first exception.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2",
                                         "libdl.so.2", "libpthread.so.0"};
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

// A weak reference that nothing defines costs a search of every loaded
// object at every start, once per relocation naming it: the pure-virtual
// handler (one relocation per vtable slot) and the initialisers of
// thread-locals declared without constinit were such names. Only the start
// files' optional hooks may stay weak and undefined.
TEST(StartupCost, NoWeakReferenceToAMissingName) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const std::set<std::string> allowed = {"__gmon_start__", "_ITM_deregisterTMCloneTable",
                                         "_ITM_registerTMCloneTable", "__cxa_finalize"};
  int status = -1;
  std::string out = RunCommand("readelf -W --dyn-syms '" + PreloadPath() + "'", &status);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  int symbols = 0;
  for (std::string line; std::getline(lines, line);) {
    // Num: Value Size Type Bind Vis Ndx Name
    std::istringstream fields(line);
    std::string column[8];
    int n = 0;
    while (n < 8 && fields >> column[n]) ++n;
    if (n < 8 || column[0].back() != ':') continue;
    ++symbols;
    if (column[4] != "WEAK" || column[6] != "UND") continue;
    std::string name = column[7].substr(0, column[7].find('@'));
    EXPECT_TRUE(allowed.count(name)) << "weak and undefined: " << column[7];
  }
  EXPECT_GT(symbols, 100) << out;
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

// The start reads the options once: with the "log" debug flag each reading
// prints its banner, and the cloud-root and working-directory settings are
// applied again with each reading.
TEST(StartupCost, OptionsAreReadOnce) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const struct {
    const char* environment;
    int banners;
  } cases[] = {
      {"TAVO_OPTIONS='+write'", 1},
      {"TAVO_OPTIONS='+write cloudroot=/elsewhere'", 1},
      {"TAVO_OPTIONS='+write' __TAVO_PWD__=/tmp", 1},
      {"", 0},  // no options, no banner; the debug flag and mount still apply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.environment);
    int status = -1;
    std::string out = RunCommand(std::string("TAVO_DEBUG=log ") + c.environment + " LD_PRELOAD='" +
                                     PreloadPath() + "' /bin/true 2>&1",
                                 &status);
    EXPECT_EQ(status, 0) << out;
    int banners = 0;
    for (size_t at = out.find(": options \""); at != std::string::npos;
         at = out.find(": options \"", at + 1))
      ++banners;
    EXPECT_EQ(banners, c.banners) << out;
  }
}

// The objects a command's process has mapped, read by the shell itself
// after the command's other builtins ran.
std::string MappedObjects(const std::string& preload, const std::string& environment,
                          const std::string& builtins, int* status = nullptr) {
  return RunCommand(environment + " LD_PRELOAD='" + preload + "' bash -c '" + builtins +
                        "; while read -r line; do echo \"$line\"; done < /proc/self/maps' 2>&1",
                    status);
}

// A shell run under preload: its environment and the builtins it runs.
struct ShellCase {
  const char* name;
  const char* environment;
  const char* builtins;
};

const char* const kCloudObjects[] = {"tavo-engine", "libcurl", "libssl", "libcrypto", "liblmdb"};

TEST(CloudEngine, LocalProcessesLoadNoCloudLibrary) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  // Local files, and the test cloud, which preload serves itself.
  const ShellCase cases[] = {
      {"local files", "", "[ -e /etc/passwd ] && read -r first < /etc/passwd"},
      {"test cloud", "TAVO_OPTIONS=+debugtest", "[ -e testLocal://?/tmp ] && echo reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string maps = MappedObjects(PreloadPath(), c.environment, c.builtins, &status);
    EXPECT_EQ(status, 0) << maps;
    EXPECT_NE(maps.find("preload"), std::string::npos) << maps;
    for (const char* object : kCloudObjects) EXPECT_EQ(maps.find(object), std::string::npos) << maps;
  }
}

TEST(CloudEngine, CloudPathsLoadTheEngine) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  const ShellCase cases[] = {
      {"cloud path", "", "[ -e s3://bucket/key ]; echo went on"},
      {"inherited cloud working directory", "__TAVO_PWD__=s3://bucket/dir",
       "[ -e key ]; echo went on"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string maps = MappedObjects(PreloadPath(), c.environment, c.builtins, &status);
    EXPECT_EQ(status, 0) << maps;
    EXPECT_NE(maps.find("went on"), std::string::npos) << maps;
    EXPECT_NE(maps.find("/tavo-engine.so"), std::string::npos) << maps;
    EXPECT_EQ(maps.find("cannot load"), std::string::npos) << maps;
  }
}

// preload named by a relative path: the engine is found beside it after the
// program has changed folders.
TEST(CloudEngine, FoundBesidePreloadNamedRelatively) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  std::string folder = PreloadPath().substr(0, PreloadPath().rfind('/'));
  int status = -1;
  std::string maps = MappedObjects("./preload.so", "cd '" + folder + "' &&",
                                   "cd /; [ -e s3://bucket/key ]; echo went on", &status);
  EXPECT_EQ(status, 0) << maps;
  EXPECT_NE(maps.find("went on"), std::string::npos) << maps;
  EXPECT_NE(maps.find("/tavo-engine.so"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("cannot load"), std::string::npos) << maps;
}

TEST(CloudEngine, MissingEngineFailsCloudCallsWithEio) {
  if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  // preload alone in a folder: the engine it looks for beside itself is missing.
  std::string folder = RunCommand("mktemp -d");
  folder.erase(folder.find_last_not_of('\n') + 1);
  ASSERT_FALSE(folder.empty());
  std::string preload = folder + "/preload.so";
  ASSERT_EQ(std::system(("cp '" + PreloadPath() + "' '" + preload + "'").c_str()), 0);
  WriteFileText(folder + "/local", "local text\n");

  int status = -1;
  std::string out = RunCommand(
      "LD_PRELOAD='" + preload + "' python3 -c '\n"
      "import os\n"
      "for path in (\"s3://bucket/key\", \"gs://bucket/key\"):\n"
      "    try:\n"
      "        os.stat(path)\n"
      "    except OSError as e:\n"
      "        print(path, e.errno)\n"
      "print(open(\"" + folder + "/local\").read(), end=\"\")\n"
      "' 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("s3://bucket/key " + std::to_string(EIO)), std::string::npos) << out;
  EXPECT_NE(out.find("gs://bucket/key " + std::to_string(EIO)), std::string::npos) << out;
  EXPECT_NE(out.find("local text"), std::string::npos) << out;
  const std::string line = "tavo: cannot load the cloud engine " + folder + "/tavo-engine.so: ";
  size_t first = out.find(line);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << "logged more than once: " << out;
  RunCommand("rm -rf '" + folder + "'");
}

}  // namespace
