// The in-flight limit of the Azure download pool, with fake downloads that
// the test finishes by hand.
// Runs under ThreadSanitizer too (TAVO_TSAN_TEST).
#include "read/AZDownstreamPool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Downloads that "start" when a pool task runs and end when the test says.
class FakeDownloads {
 public:
  explicit FakeDownloads(AZDownstreamPool& pool) : pool_(pool) {}

  // The body of one pool task: starts a download and returns at once,
  // noting how many downloads the test had finished by then.
  void Start() {
    std::lock_guard<std::mutex> lock(mutex_);
    finishedWhenStarted_.push_back(finished_);
    changed_.notify_all();
  }
  void WaitStarted(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return finishedWhenStarted_.size() >= count; });
  }
  void FinishOne() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++finished_;
    }
    pool_.DownloadFinished();
  }
  int Finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  int FinishedWhenStarted(size_t task) {
    std::lock_guard<std::mutex> lock(mutex_);
    return finishedWhenStarted_.at(task);
  }

 private:
  AZDownstreamPool& pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int finished_ = 0;
  std::vector<int> finishedWhenStarted_;
};

void Enqueue(AZDownstreamPool& pool, FakeDownloads& downloads) {
  (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [&downloads] { downloads.Start(); });
}

}  // namespace

TEST(AZDownstreamPool, NoTaskStartsWhileThreeHundredDownloadsAreInFlight) {
  AZDownstreamPool pool("az_clst_rder", 1, 300);
  FakeDownloads downloads(pool);
  for (int i = 0; i < 302; ++i) Enqueue(pool, downloads);
  downloads.WaitStarted(300);
  EXPECT_EQ(pool.InFlight(), 300);
  // Each completion lets exactly one more task start: task 300 waited for
  // the first, task 301 for the second.
  downloads.FinishOne();
  downloads.WaitStarted(301);
  EXPECT_EQ(downloads.FinishedWhenStarted(300), 1);
  downloads.FinishOne();
  downloads.WaitStarted(302);
  EXPECT_EQ(downloads.FinishedWhenStarted(301), 2);
  EXPECT_EQ(pool.InFlight(), 300);
  while (downloads.Finished() < 302) downloads.FinishOne();
  EXPECT_EQ(pool.InFlight(), 0);
}

TEST(AZDownstreamPool, StopWaitsUntilNoDownloadIsInFlight) {
  AZDownstreamPool pool("az_int_cch", 2, 300);
  FakeDownloads downloads(pool);
  for (int i = 0; i < 10; ++i) Enqueue(pool, downloads);
  downloads.WaitStarted(10);
  int finishedAtReturn = -1;
  std::thread stopper([&] {
    pool.Stop(false);
    finishedAtReturn = downloads.Finished();
  });
  for (int i = 0; i < 10; ++i) downloads.FinishOne();
  stopper.join();
  EXPECT_EQ(finishedAtReturn, 10);  // Stop returned only after the last one
  EXPECT_EQ(pool.InFlight(), 0);
}
