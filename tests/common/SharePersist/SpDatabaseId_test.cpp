// The store's database identifier: assigned once, shared by every process,
// never 0.
#include <gtest/gtest.h>

#include <system_error>

#include "tests/common/SharePersist/StoreTestUtil.h"

namespace {

using sptest::TestStore;

// Exercises the identifier in the master record through a helper that fetches the record, lets
// EnsureDatabaseId draw from the named source and reads the result back. Without a master record
// the helper returns all one bits, which cannot pass for the 0 of an unassigned id or for the 1
// expected after zero draws. The load is atomic because another process can store the id in the
// same shared record, as the racing test arranges.
uint64_t IdAfterEnsure(SharePersist* store, const char* source) {
  SpMasterRef m = store->GetMasterRecord();
  if (!m.record) return ~0ull;
  m.record->EnsureDatabaseId(source);
  return __atomic_load_n(&m.record->databaseId, __ATOMIC_ACQUIRE);
}

TEST(SpDatabaseId, TwoZeroDrawsGiveOne) {
  TestStore s;
  EXPECT_EQ(IdAfterEnsure(s.store.get(), "/dev/zero"), 1u);
}

TEST(SpDatabaseId, AnAssignedIdStaysAndTheSourceIsNotOpened) {
  TestStore s;
  const uint64_t id = IdAfterEnsure(s.store.get(), "/dev/urandom");
  EXPECT_NE(id, 0u);
  // A source that cannot be opened makes an unassigned record throw, so getting the old id back
  // here shows that the source was not needed.
  EXPECT_EQ(IdAfterEnsure(s.store.get(), "/nonexistent/random"), id);
}

TEST(SpDatabaseId, UnreadableSourceThrowsAndLeavesZero) {
  TestStore s;
  SpMasterRef m = s->GetMasterRecord();
  ASSERT_NE(m.record, nullptr);
  EXPECT_THROW(m.record->EnsureDatabaseId("/nonexistent/random"), std::system_error);
  EXPECT_EQ(m.record->databaseId, 0u);
}

TEST(SpDatabaseId, RacingProcessesEndWithTheSameId) {
  TestStore s;
  int fds[2][2];
  pid_t pids[2];
  SharePersist::pthread_atfork_prepare(s.store.get());
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(pipe(fds[i]), 0);
    pids[i] = fork();
    if (pids[i] == 0) {
      SharePersist::pthread_atfork_child(s.store.get());
      uint64_t id = IdAfterEnsure(s.store.get(), "/dev/urandom");
      _exit(write(fds[i][1], &id, sizeof id) == sizeof id ? 0 : 1);
    }
  }
  SharePersist::pthread_atfork_parent(s.store.get());
  uint64_t ids[2] = {};
  for (int i = 0; i < 2; ++i) {
    int st = 0;
    waitpid(pids[i], &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // Reading after the child has exited works because eight bytes fit in the pipe's buffer, so
    // its write does not wait for a reader.
    ASSERT_EQ(read(fds[i][0], &ids[i], sizeof ids[i]), static_cast<ssize_t>(sizeof ids[i]));
    close(fds[i][0]);
    close(fds[i][1]);
  }
  EXPECT_NE(ids[0], 0u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_EQ(IdAfterEnsure(s.store.get(), "/dev/urandom"), ids[0]);
}

}  // namespace
