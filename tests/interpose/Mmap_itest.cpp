// Memory maps of test-cloud files under preload (fixtures/mmap_prog.c):
// loads on demand, shared writes reaching the file (msync, munmap, fork,
// exit), pages shared between processes, SIGBUS after a truncation, the
// refused operations, and real programs that map files (git, sqlite3).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

constexpr size_t kChunk = 512 * 1024;

class MmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    std::mt19937 gen(45);
    source.resize(6 * kChunk + 12345);
    for (auto& c : source) c = static_cast<char>(gen());
    WriteFileText(dir / "src", source);
  }
  std::string Preloaded() const {
    return "LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest' ";
  }
  std::string Run(const std::string& scenario, int* status) {
    return RunCommand(Preloaded() + FixturePath("mmap_prog") + " " + scenario + " '" +
                          dir.path() + "' 2>&1",
                      status);
  }
  std::string Cloud(const std::string& name) const {
    return "'testLocal://?" + dir.path() + "/" + name + "'";
  }

  TempDir dir;
  std::string source;
};

TEST_F(MmapTest, ScenariosUnderPreload) {
  const struct {
    const char* scenario;
    const char* what;
  } cases[] = {
      {"read", "private and shared read maps at offsets; EINVAL and EACCES"},
      {"writeback", "shared writes stored by msync, by munmap after close, and at exit"},
      {"errors", "mprotect, mremap, inner munmap, partial MAP_FIXED; PROT_NONE faults"},
      {"truncated", "SIGBUS past a new end; msync does not grow the file again"},
      {"fork", "private map read exactly in the child; shared map seen both ways"},
      {"twoprocesses", "two processes mapping one file see each other's writes"},
      {"forkamidfaults", "forks while eight threads fault on a map"},
      {"fsx", "random map and descriptor reads and writes against a model"},
      {"fsxlive", "the same on one live shared map: the descriptor's writes reach its pages"},
      {"writefail", "a failed write-back: msync EIO, chunks kept dirty; close EIO after munmap"},
      {"off", "interception switched off with a live map: message, map still served"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string out = Run(c.scenario, &status);
    EXPECT_EQ(status, 0) << c.scenario << ": " << out;
    if (std::string(c.scenario) == "errors") {
      EXPECT_NE(out.find("TAVO: Sorry! mprotect is not currently supported for cloud mmap\n"),
                std::string::npos);
    }
    if (std::string(c.scenario) == "off") {
      EXPECT_NE(out.find("TAVO: MMap engine is in use with 1 active chunks - shutdown request "
                         "ignored\n"),
                std::string::npos)
          << out;
    }
  }
  EXPECT_EQ(ReadFileText(dir / "src"), source);
  std::string atExit = ReadFileText(dir / "exit");
  ASSERT_EQ(atExit.size(), kChunk);
  EXPECT_EQ(atExit.substr(100, 7), "at exit");
}

// Real programs: git keeps its index, loose objects and packs mapped,
// sqlite3 in WAL mode maps its -shm file shared between the processes that
// use the database. git is given its repositories by path (a cloud working
// directory is the path layer's business, not the maps').
TEST_F(MmapTest, GitOnTheTestCloudMatchesALocalRun) {
  const std::string script =
      "set -e; export GIT_AUTHOR_DATE='2026-01-01T00:00:00Z' "
      "GIT_COMMITTER_DATE='2026-01-01T00:00:00Z' GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@t "
      "GIT_COMMITTER_NAME=t GIT_COMMITTER_EMAIL=t@t GIT_CONFIG_NOSYSTEM=1 HOME=/nonexistent; "
      "g() { git --git-dir=\"$ROOT/R/.git\" --work-tree=\"$ROOT/R\" \"$@\"; }; "
      "git init -q -b main \"$ROOT/R\"; printf 'one\\n' > \"$ROOT/R/a\"; "
      "head -c 300000 \"$ROOT/src\" > \"$ROOT/R/b\"; g add a b; g commit -q -m first; "
      "printf 'two\\n' >> \"$ROOT/R/a\"; g add a; g commit -q -m second; g log --format=%H; "
      "g status --short; g fsck --full 2>&1; g gc -q; g fsck --full 2>&1; "
      "git clone -q \"$ROOT/R\" \"$ROOT/clone\"; "
      "git --git-dir=\"$ROOT/clone/.git\" log --format=%H; cat \"$ROOT/clone/a\"";
  WriteFileText(dir / "git.sh", script);
  const std::string setUp = "cd '" + dir.path() + "' && ";
  ASSERT_EQ(RunCommand(setUp + "mkdir L C && cp src L/ && cp src C/ && echo ok"), "ok\n");
  int localStatus = -1;
  std::string local = RunCommand(setUp + "ROOT='" + dir.path() + "/L' sh git.sh", &localStatus);
  ASSERT_EQ(localStatus, 0) << local;
  int status = -1;
  std::string cloud = RunCommand(
      setUp + "ROOT='/tavo/testLocal/?" + dir.path() + "/C' " + Preloaded() + " sh git.sh",
      &status);
  EXPECT_EQ(status, 0) << cloud;
  EXPECT_EQ(cloud, local);
}

TEST_F(MmapTest, SqliteWalKeepsEveryRowOfTwoWriters) {
  const std::string db = Cloud("db.sqlite");
  const std::string sqlite = Preloaded() + " sqlite3 " + db + " ";
  int status = -1;
  std::string out = RunCommand(
      sqlite +
          "\"PRAGMA journal_mode=WAL; CREATE TABLE t(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION "
          "ALL SELECT i+1 FROM c WHERE i<20000) INSERT INTO t SELECT i FROM c; SELECT count(*) "
          "FROM t; PRAGMA integrity_check;\" 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "wal\n20000\nok\n");
  std::string writer = "for i in $(seq 2000); do echo \"INSERT INTO t VALUES(-1);\"; done | " +
                       sqlite + "-cmd '.timeout 20000' >/dev/null 2>&1";
  out = RunCommand("(" + writer + ") & (" + writer + "); wait; " + sqlite +
                       "\"SELECT count(*) FROM t WHERE x = -1; PRAGMA integrity_check;\" 2>&1",
                   &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "4000\nok\n");
}

}  // namespace
