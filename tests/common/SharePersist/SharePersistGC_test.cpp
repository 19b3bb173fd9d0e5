// Garbage collection: its outcome codes, what it deletes and keeps, where
// it resumes, one collector at a time, and the directory-record handler.
#include <gtest/gtest.h>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

using namespace sptest;

namespace {

constexpr uint32_t kCollectable = 0x100999;  // bit 20 set
constexpr uint32_t kKept = 0x000999;

class GcTest : public testing::Test {
 protected:
  void SetUp() override { SetExpiryBasePeriod(60000); }
  int Collect(int64_t steps = 5000, int64_t keys = 500) {
    return SharePersist::CollectGarbage(s->pimpl(), s->lock(), s->writeMutex(), steps, keys, 10);
  }
  SpStaticEngineRecord* Master() {
    master_ = s->GetMasterRecord();
    return master_.record;
  }
  // Lets the next run start at once (the rate limit is 600 ms).
  void AllowNextRun() { Master()->gcLastStartMs = 0; }
  void Put(const std::string& path, uint32_t cls, int64_t expiresInMs) {
    auto rec = MakeRecord(cls, 48, 1, NowMs() + expiresInMs);
    ASSERT_TRUE(s->PutBase(1, Key(path, cls), Rec(rec)));  // id 1: no collection of its own
  }
  bool Has(const std::string& path, uint32_t cls) { return s->GetRecord(Key(path, cls)).record != nullptr; }
  void PutDir(const std::string& path, uint32_t flags, int64_t expiresInMs) {
    SpDirRecordPtr r(SpDirRecord::Allocate(1, path.c_str(), "", 0, 0));
    r->detailLevel = flags;
    r->expiry = NowMs() + expiresInMs;
    ASSERT_TRUE(s->PutBase(1, SpKey128Hash(kSpDirRecordClass, path), r.get()));
  }
  SpDirRecord* GetDir(const std::string& path) {
    dir_ = s->GetRecord(SpKey128Hash(kSpDirRecordClass, path));
    return static_cast<SpDirRecord*>(dir_.record);
  }

  TestStore s;
  SpMasterRef master_;
  SpRecordRef dir_;
};

TEST_F(GcTest, MissingArgumentsAndMissingMaster) {
  EXPECT_EQ(Collect(0, 500), -10);
  EXPECT_EQ(Collect(5000, 0), -10);
  EXPECT_EQ(SharePersist::CollectGarbage(nullptr, s->lock(), s->writeMutex(), 5000, 500, 10), -10);
  {
    WriteSession w = s->BeginWriteSession(1, "drop master");
    ASSERT_TRUE(w.Erase(SpKey128{}));
  }
  EXPECT_EQ(Collect(), -11);
}

TEST_F(GcTest, DeletesOnlyLongExpiredCollectableRecords) {
  Put("old", kCollectable, -2 * 60000);
  Put("recent", kCollectable, -1000);  // expired less than a base period ago
  Put("fresh", kCollectable, 60000);
  Put("never", kKept, -10 * 60000);  // not a collectable class
  AllowNextRun();
  master_ = {};
  EXPECT_EQ(Collect(), 1);
  EXPECT_FALSE(Has("old", kCollectable));
  EXPECT_TRUE(Has("recent", kCollectable));
  EXPECT_TRUE(Has("fresh", kCollectable));
  EXPECT_TRUE(Has("never", kKept));
  EXPECT_EQ(Master()->gcPid, 0);  // ownership released
  master_ = {};
  EXPECT_EQ(Collect(), -3);  // too soon after the last run
  AllowNextRun();
  master_ = {};
  EXPECT_EQ(Collect(), -4);  // nothing expired long enough
}

TEST_F(GcTest, ResumesWhereTheLastWalkStopped) {
  for (int i = 0; i < 6; ++i) Put("k" + std::to_string(i), kCollectable, 60000);
  // Key order as the engine walks it, from the master record on.
  std::vector<uint64_t> order;
  {
    SessionInst r = s->BeginReadSession();
    r.ForAll([&](const SpKey128& k, const SpRecordBase*) {
      order.push_back(k.first);
      return true;
    });
  }
  ASSERT_EQ(order.size(), 7u);
  std::vector<uint64_t> resumed;
  for (int run = 0; run < 3; ++run) {
    AllowNextRun();
    master_ = {};
    EXPECT_EQ(Collect(2, 500), -4);
    resumed.push_back(Master()->gcResumeFirst);
    master_ = {};
  }
  // Each run walks two keys and stops at the third, where the next begins.
  auto at = [&](uint64_t first) { return std::find(order.begin(), order.end(), first) - order.begin(); };
  EXPECT_EQ(at(resumed[1]), (at(resumed[0]) + 2) % 7);
  EXPECT_EQ(at(resumed[2]), (at(resumed[1]) + 2) % 7);
}

TEST_F(GcTest, OneCollectorAtATimeAndDeadOnesAreReplaced) {
  Put("old", kCollectable, -2 * 60000);
  Signal done;
  pid_t live = fork();
  if (live == 0) {
    done.Wait();
    _exit(0);
  }
  AllowNextRun();
  Master()->gcPid = live;
  master_ = {};
  EXPECT_EQ(Collect(), -2);
  Master()->gcPid = getpid();
  master_ = {};
  EXPECT_EQ(Collect(), -2);  // this process is already collecting
  done.Send();
  waitpid(live, nullptr, 0);
  Master()->gcPid = live;  // a collector that died
  master_ = {};
  EXPECT_EQ(Collect(), 1);
  EXPECT_EQ(Master()->gcPid, 0);
  EXPECT_FALSE(Has("old", kCollectable));
}

TEST_F(GcTest, NumberedWriteSessionsCollectAsTheyEnd) {
  Put("old", kCollectable, -2 * 60000);
  AllowNextRun();
  master_ = {};
  auto rec = MakeRecord(kCollectable, 48, 1, NowMs() + 60000);
  ASSERT_TRUE(s->PutBase(s->NextTransID(), Key("new", kCollectable), Rec(rec)));
  EXPECT_FALSE(Has("old", kCollectable));
}

// A directory record outlives its own expiry while its parent's complete
// listing is fresh, or while a live process holds it or is removing it;
// once the parent is stale too, it goes, and the parent's listing is
// marked incomplete.
TEST_F(GcTest, DirectoryRecordsFollowTheirParentListing) {
  const uint32_t listing = kSpDirlist | kSpDirComplete | kSpCloudStat;
  PutDir("s3://b/d/", listing, 60000);
  PutDir("s3://b/d/f", kSpCloudStat, -2 * 60000);
  PutDir("s3://b/gone/x", kSpCloudStat, -2 * 60000);  // no parent record at all
  PutDir("s3://b/inj/", kSpCloudStat | kSpInjected, -2 * 60000);  // owner (we) alive
  // Markers (deletion code 4) of removals: one this process still carries
  // out, one whose process is gone.
  PutDir("s3://b/rm/", 4 | kSpDeleteRequested, -2 * 60000);
  PutDir("s3://b/rmdead/", 4 | kSpDeleteRequested, -2 * 60000);
  for (const auto& [path, pid] : {std::pair<std::string, int>{"s3://b/inj/", getpid()}, {"s3://b/rm/", getpid()},
                                  {"s3://b/rmdead/", 0}}) {
    auto ref = s->GetRecord(SpKey128Hash(kSpDirRecordClass, path));
    static_cast<SpDirRecord*>(ref.record)->ownerPid = pid;
  }
  AllowNextRun();
  master_ = {};
  EXPECT_EQ(Collect(), 2);
  EXPECT_NE(GetDir("s3://b/d/f"), nullptr);
  EXPECT_EQ(GetDir("s3://b/gone/x"), nullptr);
  EXPECT_NE(GetDir("s3://b/inj/"), nullptr);
  EXPECT_NE(GetDir("s3://b/rm/"), nullptr);
  EXPECT_EQ(GetDir("s3://b/rmdead/"), nullptr);

  // The parent goes stale (but not long enough to be collected itself).
  GetDir("s3://b/d/")->SetExpiresIn(-10000);
  dir_ = {};
  AllowNextRun();
  master_ = {};
  EXPECT_EQ(Collect(), 1);
  EXPECT_EQ(GetDir("s3://b/d/f"), nullptr);
  SpDirRecord* parent = GetDir("s3://b/d/");
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(parent->detailLevel & kSpDirComplete, 0u);
  EXPECT_NE(parent->detailLevel & kSpDirlist, 0u);
}

// A parent whose delete has been pending for over an hour keeps its
// children; a recent one does not.
TEST_F(GcTest, LongPendingDeleteOnTheParentKeepsChildren) {
  PutDir("s3://b/", kSpDirlist | kSpDirComplete, 60000);  // keeps the parents themselves
  PutDir("s3://b/p/", kSpDirlist | kSpDirComplete | kSpDeleteRequested, -2 * 3600000);
  PutDir("s3://b/p/c", kSpCloudStat, -2 * 60000);
  PutDir("s3://b/q/", kSpDirlist | kSpDirComplete | kSpDeleteRequested, -10000);
  PutDir("s3://b/q/c", kSpCloudStat, -2 * 60000);
  AllowNextRun();
  master_ = {};
  EXPECT_EQ(Collect(), 1);
  EXPECT_NE(GetDir("s3://b/p/c"), nullptr);
  EXPECT_EQ(GetDir("s3://b/q/c"), nullptr);
  EXPECT_NE(GetDir("s3://b/p/"), nullptr);
}

}  // namespace
