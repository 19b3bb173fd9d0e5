// The store itself: opening and validating a database, record access,
// sessions and their exclusion across threads and processes, fork, and the
// engine's error names.
#include "common/SharePersist/SharePersist.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "common/CloudLog.h"
#include "common/SharePersist/ForAllRecRdWr.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

using namespace sptest;

namespace {

TEST(SharePersist, PutGetEraseAndFilesArePrivate) {
  TestStore s;
  ASSERT_TRUE(s->Good());
  EXPECT_EQ(s.status, DB_WORKING);
  auto rec = MakeRecord(0x100999, 60, 0x5a, NowMs() + 60000);
  SpKey128 key = Key("s3://b/k");
  EXPECT_TRUE(s->PutBase(s->NextTransID(), key, Rec(rec)));
  {
    SpRecordRef ref = s->GetRecord(key);
    ASSERT_NE(ref.record, nullptr);
    EXPECT_EQ(ref.record->maxRecordSize, 60u);
    EXPECT_EQ(Fill(ref.record), 0x5a);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ref.record) % 8, 0u);
    // A thread holding a read session may still write.
    EXPECT_TRUE(s->PutBase(1, Key("s3://b/other"), Rec(rec)));
  }
  testing::internal::CaptureStderr();
  {
    WriteSession w = s->BeginWriteSession(1, "test");
    EXPECT_TRUE(w.Erase(key));
    EXPECT_FALSE(w.Erase(key));  // absent: false, silently
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s->GetRecord(key).record, nullptr);

  for (const char* f : {"mdbx.dat", "mdbx.dat-lock", "mdbx.dat-wlock"}) {
    struct stat st;
    ASSERT_EQ(stat((s.dir / f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

// Writers that want their records to land side by side sort them with
// SpKey128StoreLess; the in-memory order (SpKey128Less) compares the
// halves as numbers and so scattered a listing's children over the table.
TEST(SharePersist, StoreOrderComparatorIsTheDatabasesOrder) {
  TestStore s;
  ASSERT_TRUE(s->Good());
  // Pairs the two orders disagree on: a low byte decides for the store.
  const std::vector<SpKey128> keys = {{0x0100, 7}, {0x0001, 7}, {0x0200, 1}, {0x0002, 1},
                                      {0x0001, 0x0100}, {0x0001, 0x0001}, {0xff00, 0}, {0x00ff, 0}};
  auto rec = MakeRecord(0x100999, 40, 1, NowMs() + 60000);
  for (const SpKey128& key : keys) ASSERT_TRUE(s->PutBase(1, key, Rec(rec)));

  struct Collect : ForAllDbRdWr {
    std::vector<SpKey128> seen;
    bool Visit(WriteSession&, const SpKey128& key, SpRecordBase*) override {
      if (!key.IsZero()) seen.push_back(key);  // not the master record
      return true;
    }
  } visitor;
  {
    WriteSession w = s->BeginWriteSession(1, "walk");
    ASSERT_GT(w.ForAllRecRdWr(visitor), 0);
  }
  std::vector<SpKey128> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), SpKey128StoreLess());
  ASSERT_EQ(visitor.seen.size(), sorted.size());
  for (size_t i = 0; i < sorted.size(); ++i) EXPECT_TRUE(SpKey128Equal(visitor.seen[i], sorted[i])) << i;
  std::sort(sorted.begin(), sorted.end(), SpKey128Less());
  EXPECT_FALSE(SpKey128Equal(visitor.seen[0], sorted[0]));  // the fixture tells the orders apart
}

TEST(SharePersist, MasterRecordAndTransactionIds) {
  TestStore s;
  SpMasterRef m = s->GetMasterRecord();
  ASSERT_NE(m.record, nullptr);
  EXPECT_EQ(m.record->base.objectClass, 1u);
  EXPECT_GE(m.record->base.maxRecordSize, 328u);
  EXPECT_EQ(m.record->base.expiry, 0xbaadf00du);
  EXPECT_EQ(m.record->marker2, 0xdeadbeefu);
  EXPECT_STREQ(m.record->version, "tavo - 1.3.5 - ALIGN=16");
  EXPECT_EQ(m.record->databaseId, 0u);
  m.session = SessionInst();
  uint64_t a = s->NextTransID();
  uint64_t b = s->NextTransID();
  EXPECT_EQ(a, 101u);
  EXPECT_EQ(b, 102u);
}

// The counter is bumped in place while other threads commit writes. Were the
// master record on a shared leaf page, a commit would bring back the page
// as it was copied and lose the bumps made meanwhile: ids would repeat.
TEST(SharePersist, TransactionIdsStayDistinctUnderConcurrentWrites) {
  TestStore s;
  std::vector<uint64_t> ids;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // Keys just above the all-zero key share the master record's leaf.
    auto rec = MakeRecord(0x000999, 32, 1, NowMs() + 60000);
    for (uint64_t i = 0; i < 200; ++i) EXPECT_TRUE(s->PutBase(1, SpKey128{0, 1 + i % 16}, Rec(rec)));
    writing = false;
  });
  while (writing) ids.push_back(s->NextTransID());
  writer.join();
  for (size_t i = 1; i < ids.size(); ++i) ASSERT_GT(ids[i], ids[i - 1]) << i;
  EXPECT_EQ(s->NextTransID(), 100u + ids.size() + 1);
}

TEST(SharePersist, VersionMismatchRestartsWithEmptyDatabase) {
  tavo::test::TempDir dir;
  SpKey128 key = Key("s3://b/old");
  {
    int status = DB_NOTSTARTED;
    SharePersist s(dir.path(), &status);
    auto rec = MakeRecord(0x100999, 48, 1, NowMs() + 60000);
    ASSERT_TRUE(s.PutBase(2, key, Rec(rec)));
    SpMasterRef m = s.GetMasterRecord();
    ASSERT_NE(m.record, nullptr);
    m.record->version[7] = 'X';  // same size, another version text
  }
  CreateCloudLog();
  testing::internal::CaptureStderr();
  int status = DB_NOTSTARTED;
  SharePersist s(dir.path(), &status);
  std::string err = testing::internal::GetCapturedStderr();
  DestroyCloudLog();
  EXPECT_NE(err.find("BAD! version string mismatch!"), std::string::npos) << err;
  EXPECT_EQ(status, DB_WORKING);
  EXPECT_TRUE(s.Good());
  EXPECT_EQ(s.GetRecord(key).record, nullptr);  // the old records went with the files
  EXPECT_STREQ(s.GetMasterRecord().record->version, "tavo - 1.3.5 - ALIGN=16");
}

TEST(SharePersist, ShortRecordReportsOnceAndThrows) {
  TestStore s;
  SpKey128 key = Key("s3://b/short");
  auto rec = MakeRecord(0x100999, 64, 7, NowMs() + 60000);
  ASSERT_TRUE(s->PutBase(2, key, Rec(rec)));
  {
    SpRecordRef ref = s->GetRecord(key);
    ref.record->maxRecordSize = 4096;  // claims more than the stored block
  }
  testing::internal::CaptureStderr();
  EXPECT_THROW((void)s->GetRecord(key), SpCorruptRecord);
  EXPECT_THROW((void)s->GetRecord(key), SpCorruptRecord);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ABOUT TO FAIL WITH MESSAGE GetBase from Key: The DB allocated size should be sufficient"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("ABOUT TO FAIL"), err.rfind("ABOUT TO FAIL"));  // the full report once
  EXPECT_NE(err.find("TRYING TO FAIL AGAIN"), std::string::npos);
}

TEST(SharePersist, TryPutBaseGivesUpWhileThisProcessWrites) {
  TestStore s;
  auto rec = MakeRecord(0x100999, 32, 1, NowMs() + 60000);
  WriteSession w = s->BeginWriteSession(1, "holder");
  ASSERT_TRUE(w.HasTxn());
  EXPECT_TRUE(s->IsWriteBusy());
  bool tried = true;
  std::thread t([&] { tried = s->TryPutBase(1, Key("a"), Rec(rec)); });
  t.join();
  EXPECT_FALSE(tried);
  w.Finish();
  EXPECT_FALSE(s->IsWriteBusy());
  EXPECT_TRUE(s->TryPutBase(1, Key("a"), Rec(rec)));
}

TEST(SharePersist, TwoProcessesShareRecordsAndExcludeWriters) {
  TestStore s;
  auto rec = MakeRecord(0x100999, 40, 3, NowMs() + 60000);
  ASSERT_TRUE(s->PutBase(2, Key("from-parent"), Rec(rec)));
  Signal holding, release;
  pid_t pid = fork();
  if (pid == 0) {
    SharePersist::pthread_atfork_child(s.store.get());
    int rc = 0;
    if (s.status != DB_WORKING || !s->Good()) rc = 1;
    SpRecordRef ref = s->GetRecord(Key("from-parent"));
    if (!ref.record || Fill(ref.record) != 3) rc = 2;
    ref.session = SessionInst();
    auto mine = MakeRecord(0x100999, 40, 4, NowMs() + 60000);
    if (!s->PutBase(3, Key("from-child"), Rec(mine))) rc = 3;
    {
      WriteSession w = s->BeginWriteSession(1, "child holds");
      holding.Send();
      release.Wait();
    }
    _exit(rc);
  }
  ASSERT_TRUE(holding.Wait());
  // Another process is inside a write transaction: the try form gives up.
  EXPECT_FALSE(s->TryPutBase(4, Key("x"), Rec(rec)));
  EXPECT_FALSE(s->TryBeginWriteSession(4, "try").HasTxn());
  release.Send();
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  SpRecordRef ref = s->GetRecord(Key("from-child"));
  ASSERT_NE(ref.record, nullptr);
  EXPECT_EQ(Fill(ref.record), 4);
  ref.session = SessionInst();
  EXPECT_TRUE(s->TryPutBase(5, Key("x"), Rec(rec)));
}

// A forked child must not touch its parent's engine state (the inherited
// handle is abandoned, not closed): the parent's open read keeps its
// snapshot while the child rewrites the same record many times over.
TEST(SharePersist, ParentReadersSurviveChildReopen) {
  TestStore s;
  SpKey128 key = Key("s3://b/held");
  auto rec = MakeRecord(0x100999, 1000, 0x11, NowMs() + 60000);
  ASSERT_TRUE(s->PutBase(2, key, Rec(rec)));
  SpRecordRef held = s->GetRecord(key);
  ASSERT_NE(held.record, nullptr);

  SharePersist::pthread_atfork_prepare(s.store.get());
  pid_t pid = fork();
  if (pid == 0) {
    SharePersist::pthread_atfork_child(s.store.get());
    if (s.status != DB_WORKING) _exit(1);
    for (int i = 0; i < 50; ++i) {
      auto other = MakeRecord(0x100999, 1000, static_cast<uint8_t>(0x20 + i), NowMs() + 60000);
      if (!s->PutBase(3, key, Rec(other))) _exit(2);
    }
    _exit(0);
  }
  SharePersist::pthread_atfork_parent(s.store.get());
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // Our snapshot is intact, and a new read sees the child's last write.
  const auto* bytes = reinterpret_cast<const uint8_t*>(held.record);
  for (int i = 24; i < 1000; ++i) ASSERT_EQ(bytes[i], 0x11) << i;
  held.session = SessionInst();
  EXPECT_EQ(Fill(s->GetRecord(key).record), 0x20 + 49);
  EXPECT_EQ(s.status, DB_WORKING);
}

TEST(SharePersist, ForkWithBrokenStoreWritesNotes) {
  tavo::test::TempDir dir;
  int status = DB_NOTSTARTED;
  testing::internal::CaptureStderr();
  SharePersist s("", &status);  // blank path: the open fails
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("common path is blank?"), std::string::npos);
  EXPECT_FALSE(s.Good());
  EXPECT_EQ(status, DB_NOTSTARTED);
  EXPECT_FALSE(s.BeginReadSession().HasTxn());
  EXPECT_FALSE(s.PutBase(1, Key("a"), Rec(MakeRecord(0x100999, 32, 0, 0))));

  std::string prefix = dir / "note";
  tavo::test::SetEnv("BEHAVE_TEST_CERR_FILE", prefix.c_str(), 1);
  SharePersist::pthread_atfork_prepare(&s);
  int rc = InChild([&] {
    SharePersist::pthread_atfork_child(&s);
    return 0;
  });
  SharePersist::pthread_atfork_parent(&s);
  tavo::test::UnsetEnv("BEHAVE_TEST_CERR_FILE");
  EXPECT_EQ(rc, 0);
  std::string listing = tavo::test::RunCommand("ls " + dir.path());
  EXPECT_NE(listing.find("notepthread_atfork_prepare.seq."), std::string::npos) << listing;
  EXPECT_NE(listing.find("note-fail.point.pthread_atfork_child."), std::string::npos) << listing;
}

TEST(SharePersist, ClearAllAndCloseSetStatus) {
  TestStore s;
  ASSERT_TRUE(s->PutBase(2, Key("a"), Rec(MakeRecord(0x100999, 32, 0, NowMs() + 60000))));
  EXPECT_TRUE(s->ClearAll());
  EXPECT_EQ(s.status, DB_WORKING);
  EXPECT_EQ(s->GetRecord(Key("a")).record, nullptr);
  s->Close();
  EXPECT_EQ(s.status, DB_SHUTDOWN_FINAL);
  EXPECT_FALSE(s->Good());
  EXPECT_EQ(s->NextTransID(), 1u);
  EXPECT_FALSE(s->BeginWriteSession(2, "closed").HasTxn());
}

TEST(SharePersist, GeometryParsing) {
  const int64_t d[6] = {1048576, 20971520, 17179869184LL, 524288, 0, 16384};
  struct Case {
    const char* text;
    std::vector<int64_t> want;  // empty = the defaults
    const char* printed;        // expected text on standard error ("" none)
  } cases[] = {
      {"1M,2M,4G,512K,0,4096", {1048576, 2097152, 4294967296LL, 524288, 0, 4096}, ""},
      {"1M 2M 4G 512K 0 4096", {1048576, 2097152, 4294967296LL, 524288, 0, 4096}, ""},
      {"0x10, 010 ,1k,1m,1g,1t", {16, 8, 1000, 1000000, 1000000000LL, 1000000000000LL}, ""},
      {"1M,2M,4G,512K,0", {}, ""},
      {"?1M,2M,4G,512K,0", {}, "Given up parsing TAVO_DB_GEOMETRY='?1M,2M,4G,512K,0' after 5/6 arguments"},
      {"?1M,2M,zz", {}, "and 'zz' left unprocessed"},
      {"?", {}, "default TAVO_DB_GEOMETRY=1048576,20971520,17179869184,524288,0,16384\n"},
      {"1,2,3,4,5,6,7", {}, ""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    SpGeometry g = ParseDbGeometry(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.v[i], c.want.empty() ? d[i] : c.want[i]) << c.text << " " << i;
    if (*c.printed)
      EXPECT_NE(err.find(c.printed), std::string::npos) << c.text << ": " << err;
    else
      EXPECT_EQ(err, "") << c.text;
  }
}

TEST(SharePersist, GeometryQueryPrintsDefaultsThenActual) {
  tavo::test::SetEnv("TAVO_DB_GEOMETRY", "?", 1);
  testing::internal::CaptureStderr();
  {
    TestStore s;
    EXPECT_TRUE(s->Good());
  }
  std::string err = testing::internal::GetCapturedStderr();
  tavo::test::UnsetEnv("TAVO_DB_GEOMETRY");
  size_t d = err.find("default TAVO_DB_GEOMETRY=1048576,20971520,17179869184,524288,0,16384\n");
  size_t a = err.find("actual TAVO_DB_GEOMETRY=17179869184,");
  EXPECT_NE(d, std::string::npos) << err;
  EXPECT_NE(a, std::string::npos) << err;
  EXPECT_LT(d, a);
  EXPECT_NE(err.find(" Readers: 2000/"), std::string::npos) << err;
}

TEST(SharePersist, ErrorNamesAndStatusNames) {
  struct Case {
    int code;
    const char* text;
  } cases[] = {
      {-30798, "  MDBX_NOTFOUND  ( -30798)   /** key/data pair not found (EOF) */"},
      {2, "  MDBX_ENOFILE  =  ENOENT"},
      {20, " LINUX NOT MDBX ENOTDI"},
      {26, " LINUX NOT MDBX ETXTBS"},
      {0, " 0 = GOOD RESULT"},
      {12345, " Not an MDBX error code!"},
  };
  for (const auto& c : cases) EXPECT_STREQ(MdbxErrorName(c.code), c.text) << c.code;
  EXPECT_NE(std::string(MdbxErrorName(-30784)).find("[this can mean]*/"), std::string::npos);
  EXPECT_STREQ(DBStatusName(-1), "DB_NOTSTARTED:     ");
  EXPECT_STREQ(DBStatusName(9), "DB_SWAP_CLEARCACHE:");
  EXPECT_STREQ(DBStatusName(3), "<unknown>");
  EXPECT_STREQ(DBStatusName(11), "<unknown>");
}

}  // namespace

// The store maps its file shared and writable; on a full device a write into
// a sparse page would raise SIGBUS. The store must reserve its blocks first,
// so a full device fails the write session with ENOSPC and keeps every
// record already written.
TEST(SharePersist, FullDeviceFailsWritesInsteadOfRaisingSigbus) {
  tavo::test::TempDir mountPoint;
  int rc = InChild([&]() -> int {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tavo-test", mountPoint.path().c_str(), "tmpfs", 0, "size=12m,mode=0700") != 0) {
      return 77;  // no right to mount here
    }
    int status = DB_NOTSTARTED;
    SharePersist store(mountPoint.path(), &status);
    if (!store.Good()) return 1;
    auto rec = MakeRecord(0x100999, 60000, 0x33, NowMs() + 600000);
    int written = 0;
    for (; written < 1000; ++written) {
      WriteSession w = store.BeginWriteSession(1, "fill");
      if (!w.HasTxn()) {
        if (errno != ENOSPC) return 2;
        break;
      }
      if (!w.Put(Key("s3://b/" + std::to_string(written)), Rec(rec))) return 3;
    }
    if (written == 0 || written == 1000) return 4;  // the device never filled, or nothing fitted
    for (int i = 0; i < written; ++i) {
      SpRecordRef ref = store.GetRecord(Key("s3://b/" + std::to_string(i)));
      if (!ref.record || Fill(ref.record) != 0x33) return 5;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
  EXPECT_EQ(rc, 0) << "-1 means the child died of a signal";
}

// A store reopened by a new process takes the room an earlier one reserved
// as reserved only while that room is all data: a hole in it (here punched
// by hand into room made data by hand) is reserved again by the first
// write, so a full device still fails a write instead of a page of the map.
TEST(SharePersist, ReopenedStoreReservesAHoleInItsRoom) {
  tavo::test::TempDir dir("/dev/shm");  // where preload keeps its store
  const std::string data = dir.path() + "/mdbx.dat";
  auto rec = MakeRecord(0x100999, 60, 0x5a, NowMs() + 60000);
  auto allocated = [&data] {
    struct stat st;
    return stat(data.c_str(), &st) == 0 ? static_cast<off_t>(st.st_blocks) * 512 : -1;
  };
  constexpr off_t kMiB = 1048576;
  {
    int status = DB_NOTSTARTED;
    SharePersist store(dir.path(), &status);
    ASSERT_TRUE(store.Good());
    ASSERT_TRUE(store.PutBase(1, Key("s3://b/first"), Rec(rec)));
  }
  {
    int fd = open(data.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Past the used pages, up to beyond the room the next write wants
    // (the used pages and two margins of 4 MiB), all zeros, then a hole.
    const off_t used = lseek(fd, 0, SEEK_HOLE);
    ASSERT_GT(used, 0);
    ASSERT_LT(used, kMiB);
    const std::vector<char> zeros(kMiB - used, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), used), static_cast<ssize_t>(zeros.size()));
    const std::vector<char> block(kMiB, 0);
    for (off_t at = kMiB; at < 9 * kMiB; at += kMiB)
      ASSERT_EQ(pwrite(fd, block.data(), block.size(), at), kMiB);
    ASSERT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 2 * kMiB, kMiB), 0);
    ASSERT_EQ(lseek(fd, 0, SEEK_HOLE), 2 * kMiB);
    close(fd);
  }
  const off_t punched = allocated();
  int status = DB_NOTSTARTED;
  SharePersist store(dir.path(), &status);
  ASSERT_TRUE(store.Good());
  ASSERT_TRUE(store.PutBase(1, Key("s3://b/second"), Rec(rec)));
  EXPECT_GE(allocated(), punched + kMiB) << "the hole was taken for reserved room";
}
