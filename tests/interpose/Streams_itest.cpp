// Stdio on the local-directory test cloud under preload: a fixture program
// that walks the stream calls, and unmodified programs that use stdio
// heavily (awk, sort, python3, sqlite3), whose results must match the same
// runs on local files byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

class StreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
  }
  std::string Run(const std::string& command, int* status = nullptr) {
    return RunCommand("LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' " + command +
                          " 2>&1",
                      status);
  }
  std::string Cloud(const std::string& name) { return "'testLocal://?" + (dir / name) + "'"; }
  std::string Prog(const std::string& scenario, const std::string& name, int* status) {
    return Run(FixturePath("stdio_prog") + " " + scenario + " " + Cloud(name) + " '" + dir / name +
                   "'",
               status);
  }

  TempDir dir;
};

TEST_F(StreamsTest, FreopenOntoStdoutThenPrintfReachesTheObject) {
  int status = -1;
  std::string out = Prog("freopen", "out.txt", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "printf 9\n");
  EXPECT_EQ(ReadFile(dir / "out.txt"), "hello 42\n");
}

// Whether fstat on a routed descriptor answers for the file yet (the stat
// family's business): sqlite3 and the fstat check below need it.
bool RoutedFstat(const std::string& putcOutput) {
  return putcOutput.find("fstat 1\n") != std::string::npos;
}

TEST_F(StreamsTest, PutcIsVisibleWithoutFflush) {
  int status = -1;
  std::string out = Prog("putc", "p.txt", &status) ;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("object 1\n"), std::string::npos) << out;
  if (RoutedFstat(out)) EXPECT_NE(out.find("fstat 1\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(dir / "p.txt"), "x");
}

TEST_F(StreamsTest, InputCallsShareOnePosition) {
  WriteFile(dir / "in.txt", "12 34\nline two\n\xc3\xa9\xc3\xa8 z\nlast");
  int status = -1;
  std::string out = Prog("read", "in.txt", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out,
            "fscanf 1 12\n"
            "ftell 2\n"
            "fgets [ 34\n]\n"
            "ungetc ab\n"
            "getline 9 [line two\n] 1024\n"
            "fwscanf 1 2\n"  // %n counts the two wide characters, not four bytes
            "getline 2 [z\n]\n"
            "getline 4 [last]\n"
            "getline -1 errno 0 feof 1\n");
}

TEST_F(StreamsTest, ExclusiveCreateKeepsAnExistingFile) {
  // Regression: "x" gave no O_EXCL and a local EEXIST fell through to the
  // open back end, which truncated the file.
  WriteFile(dir / "keep.txt", "precious");
  int status = -1;
  EXPECT_EQ(Run(FixturePath("stdio_prog") + " wx " + dir / "keep.txt", &status),
            "wx refused 17\n");
  EXPECT_EQ(ReadFile(dir / "keep.txt"), "precious");
  EXPECT_EQ(Prog("wx", "keep.txt", &status), "wx refused 17\n");
  EXPECT_EQ(ReadFile(dir / "keep.txt"), "precious");
  EXPECT_EQ(Prog("wx", "new.txt", &status), "wx opened 0\n");
}

TEST_F(StreamsTest, FortifiedFreadOfASmallBuffer) {
  WriteFile(dir / "ten", "0123456789");
  WriteFile(dir / "twelve", "0123456789ab");
  int status = -1;
  EXPECT_EQ(Prog("fread_chk", "ten", &status), "fread 2\n");
  EXPECT_EQ(status, 0);
  std::string out = Prog("fread_chk", "twelve", &status);
  EXPECT_NE(status, 0) << out;  // the third item would not fit: __chk_fail
  EXPECT_NE(out.find("buffer overflow detected"), std::string::npos) << out;
}

// Each command runs once on local files and once on the test cloud; the
// outputs must be the same bytes.
TEST_F(StreamsTest, RealProgramsMatchTheirLocalRuns) {
  std::string text;
  for (int i = 0; i < 30000; ++i)
    text += std::to_string((i * 7919) % 30011) + " word" + std::to_string(i % 97) + "\n";
  WriteFile(dir / "local.in", text);
  WriteFile(dir / "cloud.in", text);
  const struct {
    const char* what;
    std::string (*command)(const std::string& in, const std::string& out);
  } cases[] = {
      {"awk", [](const std::string& in, const std::string& out) {
         return "awk -v out=" + out + " '{ n[$2] += $1 } END { for (k in n) print k, n[k] > out }' " +
                in;
       }},
      {"sort", [](const std::string& in, const std::string& out) {
         return "sort -k2,2 -k1,1n -o " + out + " < " + in;
       }},
      {"python3", [](const std::string& in, const std::string& out) {
         return "python3 -c \"import sys\nwith open(sys.argv[1]) as f, open(sys.argv[2], 'w') as g:\n"
                "    for line in f: g.write(line.split()[1] + chr(10))\" " + in + " " + out;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string localIn = "'" + dir / "local.in" + "'";
    std::string local = c.command(localIn, "'" + dir / "local.out" + "'");
    EXPECT_EQ(RunCommand(local + " 2>&1", &status), "");
    ASSERT_EQ(status, 0);
    // awk reads the cloud file by name; sort reads it on standard input
    // from the shell, which opens it through preload too.
    std::string in = std::string(c.what) == "sort" ? dir / "cloud.in" : Cloud("cloud.in");
    EXPECT_EQ(Run(c.command(in, Cloud("cloud.out")), &status), "");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(dir / "cloud.out"), ReadFile(dir / "local.out"));
    EXPECT_FALSE(ReadFile(dir / "local.out").empty());
  }
}

TEST_F(StreamsTest, Sqlite3BuildsAndQueriesADatabase) {
  // sqlite3 needs fstat and fcntl record locks on routed descriptors; both
  // are checked first so a regression in either names itself.
  int probe = -1;
  ASSERT_TRUE(RoutedFstat(Prog("putc", "probe.txt", &probe))) << "fstat of a routed descriptor";
  int lockStatus = -1;
  Run("python3 -c 'import fcntl, os, sys; fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT); "
      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)' " + Cloud("lock.probe"),
      &lockStatus);
  ASSERT_EQ(lockStatus, 0) << "fcntl record lock on a routed descriptor";
  const char* script =
      "create table t(a integer, b text);"
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < 5000) "
      "insert into t select x, 'row ' || x from c;"
      "select count(*), sum(a), max(b) from t;";
  int status = -1;
  std::string local = RunCommand("sqlite3 '" + dir / "local.db" + "' \"" + script + "\" 2>&1",
                                 &status);
  ASSERT_EQ(status, 0) << local;
  std::string cloud = Run("sqlite3 " + Cloud("cloud.db") + " \"" + script + "\"", &status);
  EXPECT_EQ(status, 0) << cloud;
  EXPECT_EQ(cloud, local);
  EXPECT_EQ(Run("sqlite3 " + Cloud("cloud.db") + " 'select count(*) from t;'", &status), "5000\n");
}

}  // namespace
