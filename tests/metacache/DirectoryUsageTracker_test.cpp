// The directory usage tracker: grants, refusals, the bounded memory, the
// queue, destruction during a refresh and the tracker of a forked child.
// TAVO_TSAN_TEST
#include "metacache/DirectoryUsageTracker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/common/SharePersist/StoreTestUtil.h"
#include "tests/metacache/FakeCloudCache.h"
#include "tests/metadata/MapTestUtil.h"

namespace {

using metacachetest::FakeClient;
using metacachetest::FakeCloudCache;
using Tracker = CommonCacheMetadataHybrid::DirectoryUsageTracker;

// A cache whose refresh reports as told: done at once, cancelled at once,
// or held until its wanted flag is withdrawn.
class RefreshCache : public FakeCloudCache {
 public:
  using FakeCloudCache::FakeCloudCache;
  enum class Mode { kDone, kCancelled, kHold };

  // Runs on a pool thread. The mutex is held throughout except inside wait_for, which releases it
  // so that other held refreshes can record their start too.
  void ApplyListing(const std::shared_ptr<CloudClient>&, const std::string& path,
                    const std::shared_ptr<std::atomic<bool>>& wanted, std::atomic<bool>& done, uint64_t,
                    bool) override {
    std::unique_lock<std::mutex> lock(refreshMutex);
    started.push_back(path);
    changed.notify_all();
    if (mode == Mode::kHold) {
      // The tracker clears wanted from another thread; look again often.
      while (*wanted) changed.wait_for(lock, std::chrono::milliseconds(1));
      ++stoppedByTracker;
    }
    // Stays false for kCancelled and for a held refresh, which is how the tracker learns that the
    // listing was not completed.
    done = mode == Mode::kDone;
    ++finished;
    changed.notify_all();
  }
  // Both counts are minimum totals since the cache was made, not increments. A finished refresh
  // may not yet be marked in the tracker, so tests that look at its state call WaitIdle as well.
  void WaitFor(size_t startedCount, size_t finishedCount) {
    std::unique_lock<std::mutex> lock(refreshMutex);
    changed.wait(lock, [&] { return started.size() >= startedCount && finished >= finishedCount; });
  }

  Mode mode = Mode::kDone;
  std::mutex refreshMutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  size_t finished = 0;
  int stoppedByTracker = 0;
};

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : cache(fx.Store()), client(std::make_shared<FakeClient>()) {}
  // Waits until the tracker has marked the directory refreshed.
  static void WaitIdle(Tracker& tracker, const std::string& dir) {
    // A directory the tracker does not remember keeps this looping, so call it only after a grant.
    for (;;) {
      auto stat = tracker.Peek(dir);
      if (stat && !stat->refreshing) return;
      std::this_thread::yield();
    }
  }

  maptest::MapFixture fx;
  RefreshCache cache;
  std::shared_ptr<CloudClient> client;
};

// Nothing is enqueued here: the grant alone makes d/ count as refreshing, which refuses both d/
// and its child e/ until MarkRefreshed. The sibling x/ is unaffected, and the empty path and "/"
// are refused without being remembered.
TEST_F(TrackerTest, GrantsOnePerDirectoryAndNoneBelowARefresh) {
  Tracker tracker;
  EXPECT_FALSE(tracker.ShouldRefresh(""));
  EXPECT_FALSE(tracker.ShouldRefresh("/"));
  EXPECT_EQ(tracker.RememberedCount(), 0u);
  EXPECT_TRUE(tracker.ShouldRefresh("s3://b/d/"));
  EXPECT_FALSE(tracker.ShouldRefresh("s3://b/d/"));
  EXPECT_FALSE(tracker.ShouldRefresh("s3://b/d/e/")) << "a child of a refreshing directory";
  EXPECT_TRUE(tracker.ShouldRefresh("s3://b/x/"));
  tracker.MarkRefreshed("s3://b/d/");
  EXPECT_TRUE(tracker.ShouldRefresh("s3://b/d/e/"));
}

TEST_F(TrackerTest, CancelledDirectoryIsRefusedForGood) {
  Tracker tracker;
  cache.mode = RefreshCache::Mode::kCancelled;
  ASSERT_TRUE(tracker.ShouldRefresh("s3://b/d/"));
  tracker.Enqueue("s3://b/d/", client, &cache, 1, false);
  cache.WaitFor(1, 1);
  WaitIdle(tracker, "s3://b/d/");
  // Refused calls are still counted. The earlier grant is no longer in the count, so the first
  // refusal reads 1.
  for (int32_t count = 1; count <= 3; ++count) {
    EXPECT_FALSE(tracker.ShouldRefresh("s3://b/d/"));
    EXPECT_EQ(tracker.Peek("s3://b/d/")->count, count);
  }
}

TEST_F(TrackerTest, RemembersAtMost1050DirectoriesThenTrimsTo50) {
  Tracker tracker;
  // The results are ignored because only the remembering matters. The 1049 names d0 to d1048 stay
  // just below the limit; the next new one triggers the trim, which keeps the newcomer and drops
  // d0.
  for (int i = 0; i < 1049; ++i) (void)tracker.ShouldRefresh("s3://b/d" + std::to_string(i) + "/");
  EXPECT_EQ(tracker.RememberedCount(), 1049u);
  (void)tracker.ShouldRefresh("s3://b/last/");
  EXPECT_EQ(tracker.RememberedCount(), 50u);
  EXPECT_TRUE(tracker.Peek("s3://b/last/"));
  EXPECT_FALSE(tracker.Peek("s3://b/d0/"));
}

TEST_F(TrackerTest, EnqueueOfAnUnknownDirectoryQueuesNothing) {
  {
    Tracker tracker;
    // No ShouldRefresh call came first, so the tracker has no entry for this directory.
    tracker.Enqueue("s3://b/never/", client, &cache, 1, false);
  }  // the join: anything queued has run by now
  EXPECT_TRUE(cache.started.empty());
}

TEST_F(TrackerTest, DestroyingTheTrackerCancelsRunningRefreshesAndDropsQueuedOnes) {
  cache.mode = RefreshCache::Mode::kHold;
  const size_t running = Tracker::kPoolThreads;
  {
    Tracker tracker;
    // Two more than the pool can run. With a pool of 4, six are granted and queued, four are held
    // and two wait.
    for (size_t i = 0; i < running + 2; ++i) {
      const std::string dir = "s3://b/d" + std::to_string(i) + "/";
      ASSERT_TRUE(tracker.ShouldRefresh(dir));
      tracker.Enqueue(dir, client, &cache, 1, false);
    }
    // Without this wait the destructor could drop refreshes that no thread had picked up, and the
    // counts below would come out lower.
    cache.WaitFor(running, 0);
  }
  EXPECT_EQ(cache.started.size(), running);
  EXPECT_EQ(cache.stoppedByTracker, static_cast<int>(running));
}

TEST_F(TrackerTest, ForkedChildGetsANewTracker) {
  auto parent = cache.Tracker();
  ASSERT_TRUE(parent->ShouldRefresh("s3://b/d/"));
  const int rc = sptest::InChild([&] {
    cache.ReplaceTrackerInChild();
    auto child = cache.Tracker();
    // The captured parent pointer keeps the old tracker alive, so a new one cannot reuse its
    // address. Exit code 2 would mean that the child still saw the parent's running refresh of d/.
    if (!child || child == parent) return 1;
    return child->ShouldRefresh("s3://b/d/") ? 0 : 2;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(cache.Tracker(), parent);
}

}  // namespace
