/*
 * Checks what the flush queue does with records before and during their write to the disk cache.
 * One test runs without the queue's thread, so counts and lookups stay fixed; the other stops the
 * thread inside a batch write and takes the entry there. TakeQueued's result tells the cases
 * apart: 1 for a waiting entry, 2 for one being written, 0 for none.
 */
#include "cache/DiskCacheFlushQueue.h"

#include <gtest/gtest.h>

#include <string>

#include "cache/DiskCache.h"
#include "tests/support/HoldAtSyncPoint.h"
#include "tests/support/TestEnv.h"

namespace {

// For one uri only start varies, so the entries read back show which snapshot was returned.
DiskCacheQueuedRecords Records(const std::string& uri, uint64_t start) {
  DiskCacheQueuedRecords r;
  r.usageKey = DiskCacheFileKey(uri, "v1");
  r.usage = {{0, 1}};
  r.regionsKey = DiskCacheRegionsKey(uri);
  r.regions.entries = {{start, 9}};
  r.regions.fileKey = r.usageKey;
  return r;
}

TEST(DiskCacheFlushQueue, WakesTheThreadAboveThirtyTwoWaiting) {
  DiskCacheFlushQueue queue;  // no thread: nothing is taken meanwhile
  for (int i = 0; i < 32; ++i) queue.Enqueue("object" + std::to_string(i), Records("s3://b/o", 0));
  queue.Enqueue("object0", Records("s3://b/o", 100));  // a replacement adds no entry
  EXPECT_EQ(queue.WaitingCount(), 32u);
  EXPECT_EQ(queue.WakeCount(), 0u);
  queue.Enqueue("object32", Records("s3://b/o", 0));
  EXPECT_EQ(queue.WakeCount(), 1u);

  DiskCacheRegionsSnapshot taken;
  // Lookup here goes by regions key, which all 33 entries share, not by the name given to Enqueue.
  EXPECT_TRUE(queue.FindState(DiskCacheRegionsKey("s3://b/o"), &taken));
  EXPECT_FALSE(queue.FindState(DiskCacheRegionsKey("s3://b/other"), &taken));
  EXPECT_EQ(queue.TakeQueued("object0", &taken), 1);
  EXPECT_EQ(taken.entries, (DiskCacheCounts{{100, 9}}));  // the newest snapshot
  EXPECT_EQ(queue.TakeQueued("object0", &taken), 0);      // taken out, never written
}

// A new instance taking over an object's ranges while they are being
// written still gets them, and the write still lands.
TEST(DiskCacheFlushQueue, AnEntryBeingWrittenIsSharedAndStillWritten) {
  tavo::test::TempDir folder;
  (void)tavo::test::SetEnv("TAVO_DISK_CACHE", folder.path().c_str());
  tavo::test::HoldAtSyncPoint hold("DiskCacheFlushQueue::WriteBatch");
  tavo::SetSyncPointHandler(&hold);
  {
    DiskCacheFlushQueue queue;
    queue.Enqueue("object", Records("s3://b/inflight", 4096));
    queue.StartThread();
    // Without this wait the entry could still be waiting, and TakeQueued would return 1.
    hold.WaitReached();
    DiskCacheRegionsSnapshot taken;
    EXPECT_EQ(queue.TakeQueued("object", &taken), 2);
    EXPECT_EQ(taken.entries, (DiskCacheCounts{{4096, 9}}));
    hold.Release();
    queue.FlushPending();
  }
  // Cleared after the queue's scope ends but while hold, a local, still exists.
  tavo::SetSyncPointHandler(nullptr);
  std::optional<DiskCacheRegionsSnapshot> stored = DiskCache::ReadRegionsRecord(DiskCacheRegionsKey("s3://b/inflight"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->entries, (DiskCacheCounts{{4096, 9}}));
}

}  // namespace
