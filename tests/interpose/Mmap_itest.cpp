// Memory maps of test-cloud files under preload (fixtures/mmap_prog.c):
// loads on demand, shared writes reaching the file (msync, munmap, fork,
// exit), pages shared between processes, SIGBUS after a truncation, the
// refused operations, and real programs that map files (git, sqlite3);
// the same on S3 objects of both test servers, with what the maps fetch,
// and on a GCS bucket and an Azure container.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for every case.
// TAVO_TEST_SHARDS 3: the cases take some 13 minutes in one process.
// TAVO_FSX_STEPS and TAVO_FSX_LIMIT (bytes) lengthen the fsx scenario
// (2,000 steps in 3 MiB unless set; see fixtures/mmap_prog.c).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/AzuriteServer.h"
#include "tests/support/GcsServer.h"
#include "tests/support/PreloadCloudBucket.h"
#include "tests/support/S3BucketClientTest.h"
#include "tests/support/S3TestEnvironment.h"
#include "tests/support/TestEnv.h"

using namespace tavo::test;

namespace {

const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new S3TestEnvironment);
const ::testing::Environment* const kGcs = ::testing::AddGlobalTestEnvironment(new GcsTestEnvironment);
const ::testing::Environment* const kAzurite = ::testing::AddGlobalTestEnvironment(new AzuriteEnvironment);

constexpr size_t kChunk = 512 * 1024;

// Random bytes for src: six chunks and a part.
std::string MapSource(unsigned seed) {
  std::mt19937 gen(seed);
  std::string source(6 * kChunk + 12345, '\0');
  for (auto& c : source) c = static_cast<char>(gen());
  return source;
}

class MmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    source = MapSource(45);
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

// Where a scenario of the fixture program runs: the test cloud only (it
// changes the file behind the program's back or switches the cloud off,
// which only the test cloud's local folder allows), also on an S3 object
// (reading, or writing through shared maps; the fork and fsx writers in a
// test of their own).
enum class OnS3 { kNo, kYes, kWrites, kForkAndFsx };

const struct Scenario {
  const char* scenario;
  const char* what;
  OnS3 onS3;
} kScenarios[] = {
    {"read", "private and shared read maps at offsets; EINVAL and EACCES", OnS3::kYes},
    {"writeback", "shared writes stored by msync, by munmap after close, and at exit",
     OnS3::kWrites},
    {"errors", "mprotect, mremap, inner munmap, partial MAP_FIXED; PROT_NONE faults", OnS3::kYes},
    {"truncated", "SIGBUS past a new end; msync does not grow the file again", OnS3::kNo},
    {"fork", "private map read exactly in the child; shared map seen both ways", OnS3::kForkAndFsx},
    {"twoprocesses", "two processes mapping one file see each other's writes", OnS3::kWrites},
    {"grownmapped", "a program opening a file another grew and mapped sees its size and pages",
     OnS3::kWrites},
    {"forkamidfaults", "forks while eight threads fault on a map", OnS3::kYes},
    {"fsx", "random map and descriptor reads and writes against a model", OnS3::kForkAndFsx},
    {"flushedwritten", "a write after a truncation or fsync, then close: a fresh read finds it",
     OnS3::kForkAndFsx},
    {"fsxlive", "the same on one live shared map: the descriptor's writes reach its pages", OnS3::kNo},
    {"writefail", "a failed write-back: msync EIO, chunks kept dirty; close EIO after munmap", OnS3::kNo},
    {"off", "interception switched off with a live map: message, map still served", OnS3::kNo},
};

// What every scenario's run must show: its status and the fixed messages.
void ExpectScenarioPassed(const Scenario& c, int status, const std::string& out) {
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

// The fixture program's scenarios that `wanted` names on the cloud folder,
// which holds a copy of dir's src; preloaded goes before the program.
void RunObjectScenarios(const std::function<bool(const Scenario&)>& wanted, const std::string& preloaded,
                        const TempDir& dir, const std::string& folder) {
  for (const Scenario& c : kScenarios) {
    if (!wanted(c)) continue;
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string out = RunCommand(preloaded + FixturePath("mmap_prog") + " " + c.scenario + " '" + dir.path() + "' " +
                                     folder + " 2>&1",
                                 &status);
    ExpectScenarioPassed(c, status, out);
  }
}

TEST_F(MmapTest, ScenariosUnderPreload) {
  for (const Scenario& c : kScenarios) {
    SCOPED_TRACE(c.what);
    int status = -1;
    std::string out = Run(c.scenario, &status);
    ExpectScenarioPassed(c, status, out);
  }
  EXPECT_EQ(ReadFileText(dir / "src"), source);
  std::string atExit = ReadFileText(dir / "exit");
  ASSERT_EQ(atExit.size(), kChunk);
  EXPECT_EQ(atExit.substr(100, 7), "at exit");
}

// Real programs: git keeps its index, loose objects and packs mapped,
// sqlite3 in WAL mode maps its -shm file shared between the processes that
// use the database. git is given its repositories by path (a cloud working
// directory is the path layer's business, not the maps'); its folder ROOT
// holds a copy of src.
const char kGitScript[] =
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

// The script with options added to its clone.
std::string GitScriptCloning(const std::string& options) {
  std::string script = kGitScript;
  const std::string clone = "git clone -q";
  script.replace(script.find(clone), clone.size(), clone + " " + options);
  return script;
}

// The script's output in a local folder of dir (which holds src).
std::string LocalGitRun(const TempDir& dir) {
  WriteFileText(dir / "git.sh", kGitScript);
  const std::string setUp = "cd '" + dir.path() + "' && ";
  EXPECT_EQ(RunCommand(setUp + "mkdir L && cp src L/ && echo ok"), "ok\n");
  int status = -1;
  std::string local = RunCommand(setUp + "ROOT='" + dir.path() + "/L' sh git.sh", &status);
  EXPECT_EQ(status, 0) << local;
  return local;
}

// The row count and integrity of a WAL database written by one program;
// sqlite is the program's command up to the database's name, run under
// preload.
void ExpectWalRowsOfOneWriter(const std::string& sqlite) {
  int status = -1;
  std::string out = RunCommand(
      sqlite +
          "\"PRAGMA journal_mode=WAL; CREATE TABLE t(x); WITH RECURSIVE c(i) AS (SELECT 1 UNION "
          "ALL SELECT i+1 FROM c WHERE i<20000) INSERT INTO t SELECT i FROM c; SELECT count(*) "
          "FROM t; PRAGMA integrity_check;\" 2>&1",
      &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "wal\n20000\nok\n");
}

// Then two programs at once add their rows to it. On S3 every commit
// rebuilds the -wal object in the bucket (some 70 ms on the gateway), and
// sqlite's busy handler only polls: the writer that waits seldom finds the
// lock free between the other's commits, so it may wait for all of them,
// over two minutes for 2,000 rows each. The time-out is long so that the
// wait alone does not refuse a statement. A writer that opens the
// database while the other commits must see the -shm file at the size the
// other grew it to (the grownmapped scenario): seeing it short, it waited
// for the write lock to grow it and refused its first statement with
// "locking protocol" after sqlite's hundred tries. Each writer's
// exit status and errors (counted by kind) follow the count, so that
// refused statements show apart from lost rows.
void ExpectWalRowsOfTwoWriters(const std::string& sqlite, const TempDir& logs, int rowsEach) {
  auto writer = [&](const std::string& name) {
    const std::string log = "'" + logs / name + "'";
    return "{ for i in $(seq " + std::to_string(rowsEach) + "); do echo \"INSERT INTO t VALUES(-1);\"; done | " +
           sqlite +
           "-cmd '.timeout 600000' >/dev/null 2>" + log + ".err; echo \"" + name + " exit $?\" >" + log +
           "; sed 's/near line [0-9]*/near line N/' " + log + ".err | sort | uniq -c >>" + log + "; }";
  };
  int status = -1;
  std::string out = RunCommand(writer("w1") + " & " + writer("w2") + "; wait; " + sqlite +
                                   "\"SELECT count(*) FROM t WHERE x = -1; PRAGMA integrity_check;\" "
                                   "2>&1; cat '" + logs / "w1" + "' '" + logs / "w2" + "'",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, std::to_string(2 * rowsEach) + "\nok\nw1 exit 0\nw2 exit 0\n");
}

TEST_F(MmapTest, GitOnTheTestCloudMatchesALocalRun) {
  const std::string local = LocalGitRun(dir);
  ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && mkdir C && cp src C/ && echo ok"), "ok\n");
  int status = -1;
  std::string cloud = RunCommand("cd '" + dir.path() + "' && ROOT='/tavo/testLocal/?" +
                                     dir.path() + "/C' " + Preloaded() + " sh git.sh",
                                 &status);
  EXPECT_EQ(status, 0) << cloud;
  EXPECT_EQ(cloud, local);
}

TEST_F(MmapTest, SqliteWalKeepsEveryRowOfTwoWriters) {
  const std::string sqlite = Preloaded() + " sqlite3 " + Cloud("db.sqlite") + " ";
  ExpectWalRowsOfOneWriter(sqlite);
  ExpectWalRowsOfTwoWriters(sqlite, dir, 2000);
}

// The same on S3 objects of both test servers, through the fault proxy,
// whose request log shows what the maps fetched.
class S3MmapTest : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    source = MapSource(46);
    WriteFileText(dir / "src", source);
  }
  std::string Preloaded() const {
    return "TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cache.path() +
           "' LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest cachehome=" + ProcessStoreFolder() + "/' ";
  }
  std::string Uri(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }
  // The fixture program's scenarios of one kind on the folder "m" of the
  // bucket, which holds a copy of src.
  void RunScenarios(OnS3 which) {
    Put("m/src", source);
    RunObjectScenarios([which](const Scenario& c) { return c.onS3 == which; }, Preloaded(), dir, Uri("m"));
  }
  // The byte ranges of the GETs of key since the log was cleared.
  std::vector<std::pair<uint64_t, uint64_t>> Fetched(const std::string& key) {
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& r : Requests()) {
      if (r["method"] != "GET" || r["path"] != "/" + bucket_ + "/" + key) continue;
      uint64_t first = 0, last = 0;
      std::string range = r["headers"].value("range", "");
      if (std::sscanf(range.c_str(), "bytes=%lu-%lu", &first, &last) == 2)
        ranges.emplace_back(first, last);
      else
        ranges.emplace_back(0, UINT64_MAX);  // the whole object
    }
    return ranges;
  }

  TempDir dir;
  TempDir cache;
  std::string source;
};

// The reading, refusing and fork-amid-faults scenarios on an S3 object.
TEST_P(S3MmapTest, ScenariosOnAnObject) {
  RunScenarios(OnS3::kYes);
  EXPECT_TRUE(GetBody("m/src") == source);
}

// Shared writes to maps of S3 objects reach the bucket: by msync, by
// munmap (also after the program closed its descriptor), at exit, and
// those of two processes sharing the pages.
TEST_P(S3MmapTest, SharedWritesReachTheBucket) {
  RunScenarios(OnS3::kWrites);
  std::string atExit = GetBody("m/exit");
  ASSERT_EQ(atExit.size(), kChunk);
  EXPECT_EQ(atExit.substr(100, 7), "at exit");
  std::string two = GetBody("m/two");
  ASSERT_EQ(two.size(), 3 * kChunk);
  EXPECT_EQ(two[kChunk + 9], 'A');
  EXPECT_EQ(two[2 * kChunk + 9], 'B');
}

// fork: the child's msync was refused (EIO), since only the process that
// first wrote an S3 file may write through its descriptor and the
// parent's fork-time write-back had made the parent that process; the
// child now writes back through a writer of its own. fsx: a read from
// below the written end into a pending extension (an ftruncate past the
// size) read short.
TEST_P(S3MmapTest, ForkAndFsxWritesReachTheBucket) { RunScenarios(OnS3::kForkAndFsx); }

// A touch of one page fetches the map's first chunks and its own chunk,
// not the object; random touches fetch one chunk each (they fetched a
// whole download chunk of the read path each, 8 MiB: eight touches took
// the whole object); reading the whole map then fetches every byte
// exactly once.
TEST_P(S3MmapTest, MapsFetchWhatTheyTouch) {
  const uint64_t size = 128 * kChunk + 100;
  const std::string data = Pattern(size, 7);
  Put("m/big", data);
  const std::string script =
      "import mmap, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
      "m = mmap.mmap(fd, 0, prot=mmap.PROT_READ)\n"
      "print(sum(m[int(at)] for at in sys.argv[2].split(',')))\n"
      "sys.stdout.flush()\n"
      "if sys.argv[3] == 'all':\n"
      "    print(sum(m[i] for i in range(0, len(m), 4096)) > 0)\n";
  WriteFileText(dir / "touch.py", script);
  // Touches at the given offsets: their bytes' sum printed, then what the
  // run fetched, in bytes.
  auto touch = [&](const std::vector<uint64_t>& offsets, const std::string& then) {
    std::string list;
    uint64_t sum = 0;
    for (uint64_t at : offsets) {
      list += (list.empty() ? "" : ",") + std::to_string(at);
      sum += static_cast<unsigned char>(data[at]);
    }
    proxy_->ClearRequestLog();
    std::string expected = std::to_string(sum) + "\n" + (then == "all" ? "True\n" : "");
    EXPECT_EQ(RunCommand(Preloaded() + "python3 '" + dir / "touch.py" + "' " + Uri("m/big") + " " +
                         list + " " + then + " 2>&1"),
              expected);
  };
  auto fetchedBytes = [&] {
    uint64_t bytes = 0;
    for (const auto& [first, last] : Fetched("m/big")) bytes += std::min(last, size - 1) - first + 1;
    return bytes;
  };
  const uint64_t prefetch = 32 * kChunk;
  touch({80 * kChunk + 5}, "one");
  EXPECT_LE(fetchedBytes(), prefetch + kChunk);
  EXPECT_GE(fetchedBytes(), kChunk);

  const std::vector<uint64_t> random = {40 * kChunk + 1,   47 * kChunk + 9000, 55 * kChunk,
                                        62 * kChunk + 77,  90 * kChunk + 4096, 101 * kChunk + 3,
                                        113 * kChunk + 50, 120 * kChunk + 8191};
  touch(random, "one");
  EXPECT_LE(fetchedBytes(), prefetch + random.size() * kChunk);

  touch({80 * kChunk + 5}, "all");
  std::vector<std::pair<uint64_t, uint64_t>> ranges = Fetched("m/big");
  std::sort(ranges.begin(), ranges.end());
  uint64_t next = 0;
  for (const auto& [first, last] : ranges) {
    EXPECT_EQ(first, next) << "fetched twice or skipped";
    next = std::min(last, size - 1) + 1;
  }
  EXPECT_EQ(next, size);
}

// A burst of 503 answers within the read path's retries is retried by the
// map's loads as by read(): the map holds the object's exact bytes.
TEST_P(S3MmapTest, LoadsRetryABurstOfUnavailable) {
  const uint64_t size = 40 * kChunk + 77;
  const std::string data = Pattern(size, 9);
  Put("m/burst", data);
  WriteFileText(dir / "copy.py",
                "import mmap, os, sys\n"
                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                "m = mmap.mmap(fd, 0, prot=mmap.PROT_READ)\n"
                "open(sys.argv[2], 'wb').write(m[:])\n");
  proxy_->ClearRequestLog();
  proxy_->Inject(R"({"kind":"status","status":503,"method":"GET","count":6,"path":"/)" + bucket_ +
                 R"(/m/burst"})");
  int status = -1;
  std::string out = RunCommand(Preloaded() + "python3 '" + dir / "copy.py" + "' " + Uri("m/burst") +
                                   " '" + dir / "burst" + "' 2>&1",
                               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_TRUE(ReadFileText(dir / "burst") == data);
  EXPECT_GT(Fetched("m/burst").size(), 6u) << "the burst was never met";
}

// On a POSIX bucket, where hard links are real: both names of a link
// stat alike (inode, mode, size, owner, device), which git's clone checks
// after link; and git's loose objects, written to a temporary name, linked
// to their final name and later removed by gc, must not come back to
// fsck as empty files.
TEST_P(S3MmapTest, GitMatchesALocalRun) {
  PairThroughProxy(bucket_, "posix = true\n", kTestAccessKey, bucket_ + "-posix");
  const std::string local = LocalGitRun(dir);
  Put("C/src", source);
  int status = -1;
  std::string cloud = RunCommand("cd '" + dir.path() + "' && ROOT='/tavo/s3/" + bucket_ + "/C' " +
                                     Preloaded() + " sh git.sh",
                                 &status);
  EXPECT_EQ(status, 0) << cloud;
  EXPECT_EQ(cloud, local);
}

// On a plain bucket a hard link between cloud paths is a copy with an
// inode of its own (the default link emulation), so git's check after
// link that the new name is its source fails and a clone that links
// stops. git's own copying (--no-hardlinks) gets past that, then stops
// where it makes a pack file read-only: such a bucket keeps no modes, and
// a chmod that would change one fails rather than be lost unseen. A
// config write, which gives its lock file the mode the config already
// shows, goes through. Git needs a bucket with POSIX handling.
TEST_P(S3MmapTest, GitOnAPlainBucketStopsWhereItNeedsModes) {
  const struct {
    const char* name;
    const char* options;
    const char* stop;  // what git says where it stops
  } cases[] = {
      {"links", "", "hardlink different from source"},
      {"copies", "--no-hardlinks", "Operation not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = std::string("plain-") + c.name;
    Put(root + "/src", source);
    const std::string script = std::string("git-") + c.name + ".sh";
    WriteFileText(dir / script, GitScriptCloning(c.options));
    int status = -1;
    std::string cloud = RunCommand("cd '" + dir.path() + "' && ROOT='/tavo/s3/" + bucket_ + "/" + root + "' " +
                                       Preloaded() + " sh " + script + " 2>&1",
                                   &status);
    EXPECT_NE(status, 0) << cloud;
    EXPECT_NE(cloud.find(c.stop), std::string::npos) << cloud;
    EXPECT_EQ(cloud.find("config.lock"), std::string::npos) << cloud;
  }
}

TEST_P(S3MmapTest, SqliteWalKeepsEveryRowOfOneWriter) {
  ExpectWalRowsOfOneWriter(Preloaded() + " sqlite3 " + Uri("db.sqlite") + " ");
}

// Two writers at once keep every row. How handles see each other's synced
// data, also those of a log one of them created, is checked by
// FileLocks_itest's LockedWritersSeeEachOthersSyncedWrites. 2,000 rows
// each take five to seven minutes a server, as the writers wait for each
// other's whole runs of commits: 300 each unless TAVO_TWO_THOUSAND_ROWS=1.
TEST_P(S3MmapTest, SqliteWalKeepsEveryRowOfTwoWriters) {
  const std::string sqlite = Preloaded() + " sqlite3 " + Uri("db.sqlite") + " ";
  ExpectWalRowsOfOneWriter(sqlite);
  ExpectWalRowsOfTwoWriters(sqlite, dir, std::getenv("TAVO_TWO_THOUSAND_ROWS") ? 2000 : 300);
}

TAVO_S3_SERVERS(S3MmapTest);

// The same on a GCS bucket and an Azure container: the scenarios that
// read and refuse, shared writes reaching the object (by msync, munmap and
// exit; two processes sharing pages), writes after a fork and a flush, and
// two sqlite WAL writers, whose database is named under /tavo. (fsx, whose
// 2,000 steps each write an object back, runs on S3 only: on GCS it had
// not ended after two and a half minutes.)
class ObjectCloudMmapTest : public PreloadCloudBucketTest {
 protected:
  void SetUp() override {
    PreloadCloudBucketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    source = MapSource(47);
    WriteFileText(dir / "src", source);
  }
  std::string Preloaded() const {
    return bucket_.Environment() + " LD_PRELOAD='" + PreloadPath() + "' TAVO_OPTIONS='+debugtest cachehome=" +
           ProcessStoreFolder() + "/' ";
  }
  // The named scenarios on the folder "m", which holds a copy of src.
  void RunScenarios(const std::set<std::string>& names) {
    bucket_.Put("m/src", source);
    RunObjectScenarios([&names](const Scenario& c) { return names.count(c.scenario) > 0; }, Preloaded(), dir,
                       bucket_.Root() + "/m");
  }

  TempDir dir;
  std::string source;
};

TEST_P(ObjectCloudMmapTest, ScenariosOnAnObject) {
  RunScenarios({"read", "errors", "forkamidfaults"});
  EXPECT_TRUE(bucket_.Get("m/src") == source);
}

TEST_P(ObjectCloudMmapTest, SharedWritesReachTheObject) {
  RunScenarios({"writeback", "grownmapped", "fork", "flushedwritten"});
  std::string atExit = bucket_.Get("m/exit");
  ASSERT_EQ(atExit.size(), kChunk);
  EXPECT_EQ(atExit.substr(100, 7), "at exit");
}

// On Azure the second process's write-back finds the blob changed by the
// first one's; it used to fail there ("the blob changed since the upload
// began"), and the first process's write was lost.
TEST_P(ObjectCloudMmapTest, TwoProcessesSharingPagesReachTheObject) {
  RunScenarios({"twoprocesses"});
  std::string two = bucket_.Get("m/two");
  ASSERT_EQ(two.size(), 3 * kChunk);
  EXPECT_EQ(two[kChunk + 9], 'A');
  EXPECT_EQ(two[2 * kChunk + 9], 'B');
}

// Two sqlite3 writers of one WAL database keep every row (on GCS a
// writer's munmap write-back of the -shm file, which the other one's last
// close had removed, used to fail; on Azure a write-back that found the
// blob changed by the other writer failed, and rows were lost; and a
// writer whose upload of the -wal blob had begun before the other's append
// committed its own frame where the other's began, so that the blob ran
// one frame behind the file from then on, and now and then the database
// ended malformed). 100 rows each: every commit rewrites the -wal object,
// and 300 each took over two minutes on the GCS test server, a Python
// program.
TEST_P(ObjectCloudMmapTest, SqliteWalKeepsEveryRowOfTwoWriters) {
  const std::string sqlite = Preloaded() + " sqlite3 " + bucket_.TavoRoot() + "/db.sqlite ";
  ExpectWalRowsOfOneWriter(sqlite);
  ExpectWalRowsOfTwoWriters(sqlite, dir, std::getenv("TAVO_TWO_THOUSAND_ROWS") ? 2000 : 100);
}

TAVO_OBJECT_CLOUDS(ObjectCloudMmapTest);

}  // namespace
