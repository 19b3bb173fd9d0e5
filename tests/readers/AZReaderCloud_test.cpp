// The Azure readers' pool runs every fetch task it is given and stops once
// they are done: its fetches run whole on the worker, so nothing may stay
// counted in flight after a task ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <vector>

#include "readers/AZReaderCloud.h"

namespace {

TEST(AZReaderCloud, PoolRunsMoreTasksThanAnInFlightLimitAndStops) {
  std::shared_ptr<ThreadPool> pool = ReaderCloud<AZClient>::MakePool("az_int_cch", 4);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 400; ++i) done.push_back(pool->enqueueWithStartTime(ThreadPool::Now(), [] {}));
  for (auto& f : done) ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto stopped = std::async(std::launch::async, [&] { pool->Stop(false); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
