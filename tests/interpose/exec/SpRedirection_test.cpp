// Exported-descriptor records: the byte layout other processes read, the
// child list's limit, and the removal of dead subtrees.
#include "interpose/exec/SpRedirection.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "common/CityHash.h"
#include "tests/common/SharePersist/StoreTestUtil.h"

namespace {

// A pid that no longer exists: a child that has exited and been reaped.
int DeadPid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

class RedirectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { SetRedirectionStoreForTesting(store.store.get()); }
  void TearDown() override { SetRedirectionStoreForTesting(nullptr); }
  bool Exists(const SpKey128& key) { return GetRedirectionRecord(key).record != nullptr; }

  sptest::TestStore store;
};

TEST(SpRedirectionLayout, FieldsSitWhereOtherProcessesReadThem) {
  SpKey128 parent{0x1111, 0x2222};
  SpRedirectionPtr r = SpRedirection::New("s3://b/key", 4321, 7, O_WRONLY | O_CREAT, 0777, parent);
  const auto* bytes = reinterpret_cast<const uint8_t*>(r.get());
  auto word = [bytes](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes + at, 4);
    return v;
  };
  EXPECT_EQ(word(0), 0x100301u);
  EXPECT_EQ(word(4), std::strlen("s3://b/key") + 577);
  uint64_t trans;
  std::memcpy(&trans, bytes + 8, 8);
  EXPECT_EQ(trans, 1u);
  uint64_t expiry;
  std::memcpy(&expiry, bytes + 16, 8);
  EXPECT_GE(expiry, NowMs() + ExpiryPeriodMs(200) - 1000);
  EXPECT_EQ(word(24), 0x1111u);
  EXPECT_EQ(word(32), 0x2222u);
  EXPECT_EQ(word(40), 0u);
  EXPECT_EQ(word(560), 4321u);
  EXPECT_EQ(word(564), 7u);
  EXPECT_EQ(word(568), static_cast<uint32_t>(O_WRONLY | O_CREAT));
  EXPECT_EQ(word(572) & 0xffff, 0777u);
  EXPECT_EQ(bytes[574], 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(bytes + 575), "s3://b/key");
}

TEST(SpRedirectionLayout, KeyHashesClassAndLittleEndianPidAndFd) {
  uint32_t cls = 0x100301;
  const uint8_t pidFd[8] = {0x39, 0x30, 0, 0, 5, 0, 0, 0};  // 12345, 5
  CityUint128 a = CityHash128(&cls, 4), b = CityHash128(pidFd, 8);
  SpKey128 key = SpRedirection::Key(12345, 5);
  EXPECT_EQ(key.first, a.low ^ b.low);
  EXPECT_EQ(key.second, a.high ^ b.high);
}

TEST(SpRedirectionLayout, ChildListHoldsThirtyTwo) {
  SpRedirectionPtr r = SpRedirection::NewRoot("p", 1, 1, 0, 0777);
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(r->TryAddChild(SpRedirection::Key(100, i)));
  EXPECT_TRUE(r->TryAddChild(SpRedirection::Key(100, 31)));
  EXPECT_EQ(r->ChildCount(), 32);
  EXPECT_FALSE(r->TryAddChild(SpRedirection::Key(100, 32)));
  EXPECT_EQ(r->ChildCount(), 32);
  EXPECT_TRUE(r->HasChild(100, 31));
  EXPECT_FALSE(r->HasChild(100, 32));
}

TEST_F(RedirectionStoreTest, OtherClassesAndAbsentVariantsAreNoRecord) {
  SpKey128 key = SpRedirection::Key(1, 3);
  SpRedirectionPtr r = SpRedirection::NewRoot("p", 1, 3, 0, 0777);
  r->base.objectClass = 0x100301 | (3u << 24);
  ASSERT_TRUE(SpRedirection::PutRecord(key, r.get()));
  EXPECT_FALSE(Exists(key));
  r->base.objectClass = 0x100301;
  ASSERT_TRUE(SpRedirection::PutRecord(key, r.get()));
  EXPECT_TRUE(Exists(key));
  EXPECT_TRUE(SpRedirection::RemoveRecord(key));
  EXPECT_FALSE(SpRedirection::RemoveRecord(key));
}

// root (live) -> child (live) -> grandchild (dead): the walk from the root
// erases the grandchild and, given the root's key, the root, never the
// live child.
TEST_F(RedirectionStoreTest, DeleteRecordTreeKeepsLiveOwners) {
  int dead = DeadPid();
  SpKey128 rootKey = SpRedirection::Key(getpid(), 3), childKey = SpRedirection::Key(getpid(), 4),
           grandKey = SpRedirection::Key(dead, 4);
  SpRedirectionPtr root = SpRedirection::NewRoot("p", getpid(), 3, 0, 0777);
  SpRedirectionPtr child = SpRedirection::New("p", getpid(), 4, 0, 0777, rootKey);
  SpRedirectionPtr grand = SpRedirection::New("p", dead, 4, 0, 0777, childKey);
  ASSERT_TRUE(root->TryAddChild(childKey));
  ASSERT_TRUE(child->TryAddChild(grandKey));
  for (auto [key, rec] : {std::pair{rootKey, root.get()}, {childKey, child.get()},
                          {grandKey, grand.get()}}) {
    ASSERT_TRUE(SpRedirection::PutRecord(key, rec));
  }
  {
    WriteSession session = store->BeginWriteSession(1, "test");
    SpRedirection* r = GetRedirectionForWrite(session, rootKey);
    ASSERT_NE(r, nullptr);
    DeleteRecordTree(session, r, rootKey);
    EXPECT_EQ(session.Stats().erased, 2u);
  }
  EXPECT_FALSE(Exists(rootKey));
  EXPECT_TRUE(Exists(childKey));
  EXPECT_FALSE(Exists(grandKey));
}

// A change through a record fetched for writing lands in the session's
// transaction: readers see it after the commit, and not after an abort.
TEST_F(RedirectionStoreTest, ChangesInPlaceBelongToTheWriteSession) {
  SpKey128 key = SpRedirection::Key(1, 9);
  SpRedirectionPtr r = SpRedirection::NewRoot("p", 1, 9, 0, 0777);
  ASSERT_TRUE(SpRedirection::PutRecord(key, r.get()));
  {
    WriteSession session = store->BeginWriteSession(1, "test");
    GetRedirectionForWrite(session, key)->SetTakenOver();
    session.Abort();
  }
  EXPECT_FALSE(GetRedirectionRecord(key).record->TakenOver());
  {
    WriteSession session = store->BeginWriteSession(1, "test");
    GetRedirectionForWrite(session, key)->SetTakenOver();
  }
  EXPECT_TRUE(GetRedirectionRecord(key).record->TakenOver());
  EXPECT_TRUE(SpRedirection::AddChild(key, SpRedirection::Key(2, 2)));
  EXPECT_TRUE(GetRedirectionRecord(key).record->HasChild(2, 2));
  EXPECT_FALSE(SpRedirection::AddChild(SpRedirection::Key(5, 5), key));
}

}  // namespace
