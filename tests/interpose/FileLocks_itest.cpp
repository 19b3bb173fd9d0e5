// flock(1) and python's fcntl locks under preload on the test cloud: two
// processes on one cloud file exclude each other as on a local file, under
// every spelling of the file's name, and leave no lock file behind; the
// same on S3 objects of both test servers, a GCS bucket and an Azure
// container.
// TAVO_WHOLE_PROGRAM_TEST: the servers start once for every case.
#include <gtest/gtest.h>

#include <string>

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

// One file under preload with the test's lock folder: the commands run in
// the data folder, with env before them (how to reach the cloud).
struct LockedFile {
  std::string env;
  std::string data;
  std::string locks;

  std::string Run(const std::string& command, int* status = nullptr) const {
    return RunCommand("cd '" + data + "' && " + env + " LD_PRELOAD='" + PreloadPath() +
                          "' TAVO_OPTIONS='+debugtest lockpath=" + locks + " cachehome=" + ProcessStoreFolder() + "/' " +
                          command + " 2>&1",
                      status);
  }
  std::string LeftLockFiles() const {
    return RunCommand("ls '" + locks + "' | grep -c tavo_ || true", nullptr);
  }
};

// flock(1) between two processes: the file f is held while a second
// process tries it under f, under another spelling, and by the name
// `relative` inside the cloud folder `folder`.
void ExpectFlockExclusion(const LockedFile& file, const std::string& f, const std::string& other,
                          const std::string& folder, const std::string& relative) {
  struct {
    std::string command, expected;
  } cases[] = {
      {"flock " + f + " sh -c \"flock -n " + f + " true; echo \\$?\"", "1\n"},
      {"flock " + f + " sh -c \"flock -n " + other + " true; echo \\$?\"", "1\n"},
      {"flock " + f + " sh -c \"cd " + folder + " && flock -n " + relative + " true; echo \\$?\"",
       "1\n"},
      {"flock -s " + f + " sh -c \"flock -s -n " + f + " true; echo \\$?\"", "0\n"},
      // A wait in the kernel ends with the time-out's signal.
      {"flock " + f + " sh -c \"flock -w 1 " + f + " true; echo \\$?\"", "1\n"},
      {"flock -n " + f + " true; echo $?", "0\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(file.Run(c.command), c.expected) << c.command;
  EXPECT_EQ(file.LeftLockFiles(), "0\n");
}

// The holder locks [0, 10) and asks a second process what it may lock
// (fcntl and the C library's lockf); closing another descriptor of the
// file releases the holder's lock, as the kernel does.
void ExpectRecordLocks(const LockedFile& file, const std::string& f) {
  std::string script =
      "import fcntl, os, struct, subprocess, sys\n"
      "p = sys.argv[1]\n"
      "fd = os.open(p, os.O_RDWR)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)\n"
      "probe = '''\n"
      "import errno, fcntl, os, struct, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "q = fcntl.fcntl(fd, fcntl.F_GETLK, struct.pack('hhqqi', fcntl.F_RDLCK, 0, 5, 1, 0))\n"
      "t, w, s, l, pid = struct.unpack('hhqqi', q)\n"
      "print(t == fcntl.F_WRLCK, w, s, l, pid == int(sys.argv[2]))\n"
      "try:\n"
      "  fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 9)\n"
      "  print('overlap granted')\n"
      "except OSError as e:\n"
      "  print(e.errno in (errno.EACCES, errno.EAGAIN))\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 10)\n"
      "print('disjoint')\n"
      "try:\n"
      "  os.lockf(fd, os.F_TEST, 1)\n"
      "  print('lockf sees no lock')\n"
      "except OSError as e:\n"
      "  print('lockf', e.errno == errno.EACCES)\n"
      "'''\n"
      "subprocess.run([sys.executable, '-c', probe, p, str(os.getpid())])\n"
      "sys.stdout.flush()\n"
      "os.close(os.open(p, os.O_RDONLY))\n"
      "subprocess.run([sys.executable, '-c', 'import fcntl,os,sys; "
      "fcntl.lockf(os.open(sys.argv[1], os.O_RDWR), fcntl.LOCK_EX | fcntl.LOCK_NB); "
      "print(\"free\")', p])\n";
  WriteFileText(file.data + "/holder.py", script);
  EXPECT_EQ(file.Run("python3 holder.py " + f), "True 0 0 10 True\nTrue\ndisjoint\nlockf True\nfree\n");
  EXPECT_EQ(file.LeftLockFiles(), "0\n");
}

// Two processes that each keep one descriptor of a file open take turns
// under a record lock on another file, as two sqlite connections share a
// write-ahead log: each turn sees what the other fsync'ed (appends past the
// end its descriptor opened with, a rewritten header, a cut), and a fresh
// open finds the last turn's file.
void ExpectLockedWritersSeeEachOther(const LockedFile& file, const std::string& folder) {
  int status = -1;
  std::string out = file.Run(FixturePath("locked_writers_prog") + " '" + folder + "'", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  EXPECT_EQ(file.LeftLockFiles(), "0\n");
}

// sqlite's DELETE-mode locking between two writers of the database db:
// no insert is lost and the database stays whole.
void ExpectTwoSqliteWriters(const LockedFile& file, const std::string& db) {
  ASSERT_EQ(file.Run("sqlite3 \"" + db + "\" 'pragma journal_mode=delete; create table t(x);'"), "delete\n");
  std::string both =
      "w() { for i in $(seq 1 40); do sqlite3 -cmd '.timeout 10000' \"$DB\" "
      "\"insert into t values($1);\" || echo failed; done; }\n"
      "w 1 & w 2 & wait\n";
  WriteFileText(file.data + "/both.sh", both);
  EXPECT_EQ(file.Run("env DB='" + db + "' sh both.sh"), "");
  EXPECT_EQ(file.Run("sqlite3 \"" + db + "\" 'select x, count(*) from t group by x; pragma integrity_check;'"),
            "1|40\n2|40\nok\n");
  EXPECT_EQ(file.LeftLockFiles(), "0\n");
}

class FileLocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    RunCommand("touch '" + data.path() + "/f'", nullptr);
  }
  std::string Run(const std::string& command, int* status = nullptr) {
    return File().Run(command, status);
  }
  LockedFile File() const { return {"", data.path(), locks.path()}; }
  std::string Cloud() const { return "'testLocal://?" + data.path() + "/f'"; }
  std::string LeftLockFiles() { return File().LeftLockFiles(); }

  TempDir data;
  TempDir locks;
};

TEST_F(FileLocksTest, FlockBetweenProcesses) {
  ExpectFlockExclusion(File(), Cloud(), "'/tavo/testLocal/?" + data.path() + "/f'",
                       "'testLocal://?" + data.path() + "'", "f");
}

TEST_F(FileLocksTest, RecordLocksBetweenProcesses) { ExpectRecordLocks(File(), Cloud()); }

// A holder killed with SIGKILL runs none of its own releases: the kernel
// ends its locks, and the next process to let go of the lock files it
// left removes them.
TEST_F(FileLocksTest, KilledHolderReleasesItsLocks) {
  const std::string script =
      "python3 -c 'import fcntl, os, sys, time\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "fcntl.flock(fd, fcntl.LOCK_EX)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX, 10, 0)\n"
      "print(\"held\", flush=True)\n"
      "time.sleep(600)' " + Cloud() + " > held & p=$!\n"
      "while ! grep -q held held 2>/dev/null; do sleep 0.05; done\n"
      "{ kill -9 $p; wait $p; } 2>/dev/null\n"
      "python3 -c 'import fcntl, os, sys\n"
      "fd = os.open(sys.argv[1], os.O_RDWR)\n"
      "fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 10, 0)\n"
      "print(\"free\")' " + Cloud() + "\n";
  WriteFileText(data / "killed.sh", script);
  EXPECT_EQ(Run("sh killed.sh"), "free\n");
  EXPECT_EQ(LeftLockFiles(), "0\n");
}

TEST_F(FileLocksTest, TwoSqliteWriters) {
  if (RunCommand("command -v sqlite3", nullptr).empty()) GTEST_SKIP() << "no sqlite3";
  ExpectTwoSqliteWriters(File(), "testLocal://?" + data.path() + "/db");
}

TEST_F(FileLocksTest, LockedWritersSeeEachOthersSyncedWrites) {
  ExpectLockedWritersSeeEachOther(File(), "testLocal://?" + data.path());
}

// The same on an S3 object, on both servers, through its s3:// and
// /tavo/s3/ names and a name relative to the bucket as working directory.
class S3FileLocksTest : public S3BucketClientTest {
 protected:
  void SetUp() override {
    S3BucketClientTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (PreloadPath().empty()) GTEST_SKIP() << "no preload in this build";
    Put("locks/f", "");
  }
  LockedFile File() const {
    return {"TAVO_CREDENTIALS='" + store_.StoreFolder() + "' XDG_CACHE_HOME='" + cache.path() + "'",
            data.path(), locks.path()};
  }

  TempDir data;
  TempDir locks;
  TempDir cache;
};

TEST_P(S3FileLocksTest, FlockBetweenProcesses) {
  ExpectFlockExclusion(File(), "s3://" + bucket_ + "/locks/f", "/tavo/s3/" + bucket_ + "/locks/f",
                       "s3://" + bucket_ + "/locks", "f");
}

TEST_P(S3FileLocksTest, RecordLocksBetweenProcesses) {
  ExpectRecordLocks(File(), "s3://" + bucket_ + "/locks/f");
}

TEST_P(S3FileLocksTest, LockedWritersSeeEachOthersSyncedWrites) {
  ExpectLockedWritersSeeEachOther(File(), "s3://" + bucket_ + "/locks");
}

TAVO_S3_SERVERS(S3FileLocksTest);

// The same on a GCS bucket and an Azure container, through their gs:// or
// az:// and /tavo/ names.
class ObjectCloudFileLocksTest : public PreloadCloudBucketTest {
 protected:
  void SetUp() override {
    PreloadCloudBucketTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    bucket_.Put("locks/f", "");
  }
  LockedFile File() const { return {bucket_.Environment(), data.path(), locks.path()}; }

  TempDir data;
  TempDir locks;
};

TEST_P(ObjectCloudFileLocksTest, FlockBetweenProcesses) {
  ExpectFlockExclusion(File(), bucket_.Root() + "/locks/f", bucket_.TavoRoot() + "/locks/f", bucket_.Root() + "/locks",
                       "f");
}

TEST_P(ObjectCloudFileLocksTest, RecordLocksBetweenProcesses) {
  ExpectRecordLocks(File(), bucket_.TavoRoot() + "/locks/f");
}

TEST_P(ObjectCloudFileLocksTest, LockedWritersSeeEachOthersSyncedWrites) {
  ExpectLockedWritersSeeEachOther(File(), bucket_.Root() + "/locks");
}

// Each writer's open finds the other's last version, so its descriptor and
// its path must agree on the file's inode number for sqlite to write.
TEST_P(ObjectCloudFileLocksTest, TwoSqliteWriters) {
  if (RunCommand("command -v sqlite3", nullptr).empty()) GTEST_SKIP() << "no sqlite3";
  ExpectTwoSqliteWriters(File(), bucket_.Root() + "/db");
}

TAVO_OBJECT_CLOUDS(ObjectCloudFileLocksTest);

}  // namespace
