#include "common/RWLock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(RWLock, NullGuardsDoNothing) {
  testing::internal::CaptureStderr();
  { RWLockReadGuard read(static_cast<RWLock*>(nullptr)); }
  { RWLockWriteGuard write(static_cast<RWLock*>(nullptr)); }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A failing call is reported with its message and the breakpoint line;
// the caller gets the error number and goes on.
TEST(RWLock, FailedAcquisitionIsReportedNotThrown) {
  RWLock lock;
  ASSERT_EQ(lock.WriteLock(), 0);
  testing::internal::CaptureStderr();
  int readRc = lock.ReadLock();
  int writeRc = lock.WriteLock();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(readRc, EDEADLK);
  EXPECT_EQ(writeRc, EDEADLK);
  EXPECT_EQ(out,
            "ERROR: pthread_rwlock_rdlock failed - Resource deadlock avoided\n"
            "ERROR: breakpoint encountered\n"
            "ERROR: pthread_rwlock_wrlock failed - Resource deadlock avoided\n"
            "ERROR: breakpoint encountered\n");
  EXPECT_EQ(lock.Unlock(), 0);
}

// A guard never runs its section without the lock.
TEST(RWLock, GuardThatCannotAcquireEndsTheProcess) {
  EXPECT_DEATH(
      {
        RWLock lock;
        RWLockWriteGuard write(lock);
        RWLockReadGuard read(lock);
      },
      "pthread_rwlock_rdlock failed - Resource deadlock avoided");
}

TEST(RWLock, WritersExcludeReadersAndEachOther) {
  RWLock lock;
  long a = 0, b = 0;  // equal whenever nobody holds the lock for writing
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        RWLockWriteGuard write(lock);
        ++a;
        ++b;
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        RWLockReadGuard read(&lock);
        if (a != b) torn = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(torn);
  EXPECT_EQ(a, 80000);
}

}  // namespace
