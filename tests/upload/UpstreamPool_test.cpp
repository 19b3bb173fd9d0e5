// The upload scheduler's pool: its sizing from the machine and the
// environment, and the part-buffer grants (waiting while parts fly,
// failing at once when nothing will free memory, kept buffers).
#include "upload/UpstreamPool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1073741824;

TEST(UpstreamSettings, ThreadsAndCacheFollowTheMachineAndTheEnvironment) {
  struct Case {
    long cores;
    uint64_t ram;
    UpstreamSettings::Environment env;
    uint32_t threads;
    uint32_t overflow;
    uint64_t cache;
  };
  const Case cases[] = {
      {3, 8 * kGiB, {}, 24, 10, kGiB},
      {16, 16 * kGiB, {}, 128, 42, 2 * kGiB},
      {32, 64 * kGiB, {}, 256, 85, 2 * kGiB},
      {0, 0, {}, 256, 85, 2 * kGiB},  // unknown cores and RAM
      {4, 512 * kMiB, {}, 32, 10, 128 * kMiB},
      {4, 3 * kGiB / 2, {}, 32, 10, 128 * kMiB},
      {4, 4 * kGiB, {}, 32, 10, 512 * kMiB},
      {4, 4 * kGiB, {"3", nullptr, nullptr, nullptr}, 32, 10, 3 * kGiB},
      {4, 4 * kGiB, {nullptr, "1", nullptr, nullptr}, 1, 10, 512 * kMiB},
      {4, 4 * kGiB, {nullptr, "0", nullptr, nullptr}, 32, 10, 512 * kMiB},
      {4, 4 * kGiB, {"x", "many", nullptr, nullptr}, 32, 10, 512 * kMiB},
  };
  for (const Case& c : cases) {
    UpstreamSettings s = UpstreamSettings::Compute(c.cores, c.ram, c.env);
    EXPECT_EQ(s.threads, c.threads) << c.cores << " cores";
    EXPECT_EQ(s.OverflowThreads(), c.overflow) << c.cores << " cores";
    EXPECT_EQ(s.cacheBytes, c.cache) << c.ram << " bytes of RAM";
  }
}

TEST(UpstreamSettings, BlockingCloseTakesOnlyTrueOrFalse) {
  tavo::test::LogCapture log;
  EXPECT_TRUE(UpstreamSettings::Compute(1, 0, {nullptr, nullptr, nullptr, "true"}).blockOnClose);
  EXPECT_FALSE(UpstreamSettings::Compute(1, 0, {nullptr, nullptr, nullptr, "false"}).blockOnClose);
  EXPECT_EQ(log.Count("Invalid value set for TAVO_UPLOAD_BLOCKING_CLOSE"), 0);
  EXPECT_FALSE(UpstreamSettings::Compute(1, 0, {nullptr, nullptr, nullptr, "TRUE"}).blockOnClose);
  EXPECT_EQ(log.Count("Invalid value set for TAVO_UPLOAD_BLOCKING_CLOSE. Please use true/false. Will not block on "
                      "close."),
            1);
  EXPECT_EQ(UpstreamSettings::Compute(1, 0, {nullptr, nullptr, "7", nullptr}).maxOpenUploads, 7);
  EXPECT_EQ(UpstreamSettings::Compute(1, 0, {nullptr, nullptr, "0", nullptr}).maxOpenUploads, 4096);
}

UpstreamSettings SmallCache(uint64_t bytes) {
  UpstreamSettings s;
  s.cacheBytes = bytes;
  s.threads = 2;
  return s;
}

TEST(UpstreamPool, GrantWaitsWhilePartsFlyAndFailsWhenNothingWillFreeMemory) {
  UpstreamPool pool(SmallCache(2500));
  auto [firstGrant, first] = pool.GrantBuffer(1000);
  auto [secondGrant, second] = pool.GrantBuffer(1000);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(firstGrant, secondGrant);
  EXPECT_EQ(pool.GrantBuffer(1000).second, nullptr) << "full, nothing in flight, nothing kept";

  pool.AddInFlight(1000);  // the first part is being uploaded
  char* third = nullptr;
  std::thread waiter([&] { third = pool.GrantBuffer(1000).second; });
  pool.ReleaseBuffer(GrantedBuffer{1000, first, 0}, false);
  waiter.join();
  EXPECT_NE(third, nullptr) << "the grant waited for the part in flight instead of failing";
  pool.ReleaseBuffer(GrantedBuffer{1000, second, 1000}, false);
  pool.ReleaseBuffer(GrantedBuffer{1000, third, 2000}, false);
  EXPECT_EQ(pool.GrantedBytes(), 0u);
}

TEST(UpstreamPool, KeptBuffersComeBackByGrantUntilEvicted) {
  UpstreamPool pool(SmallCache(2500));
  auto [grant, buffer] = pool.GrantBuffer(1000);
  pool.AddInFlight(1000);
  pool.ReleaseBuffer(GrantedBuffer{1000, buffer, 4096}, true);
  std::unique_ptr<GrantedBuffer> back = pool.WaitBuffer(grant);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->data, buffer);
  EXPECT_EQ(back->offset, 4096u);

  pool.AddInFlight(1000);
  pool.ReleaseBuffer(*back, true);
  // Two grants of another size need room: the kept buffer is evicted.
  auto [bigGrant, big] = pool.GrantBuffer(2000);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(pool.WaitBuffer(grant), nullptr) << "an evicted grant is gone";
  pool.ReleaseBuffer(GrantedBuffer{2000, big, 0}, false);
  EXPECT_EQ(pool.GrantedBytes(), 0u);
}

// A writer that needs a third buffer of a size while two are in use is
// ahead of its uploads: buffers of that size are then made ahead (faulted in
// off the writer's thread), as many as the cache has room for and never
// more than the writer's window of memory holds (a smaller one for a writer
// whose parts go out from its copy), and the next grants take them rather
// than mapping fresh memory.
TEST(UpstreamPool, AWriterAheadOfItsUploadsGetsSparesWithinTheCacheAndItsWindow) {
  const struct {
    const char* what;
    uint64_t cache;
    uint64_t held;  // buffers the writer holds when the spares are counted
    uint64_t spares;
    bool keepsGivenBack;  // a buffer given back mid-write is kept: no spare waits for the next grant
    uint64_t window;      // the writer's window, in buffers
  } cases[] = {
      {"room for all", 100000, 3, 4, false, kHeldWindowParts},
      {"room for two", 5500, 3, 2, true, kHeldWindowParts},
      {"two short of the window", 100000, kHeldWindowParts - 2, 2, true, kHeldWindowParts},
      {"at the window", 100000, kHeldWindowParts, 0, true, kHeldWindowParts},
      {"a copy-sending writer's window", 100000, 3, kCopySentHeldParts - 3, true, kCopySentHeldParts},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpstreamPool pool(SmallCache(c.cache));
    std::vector<GrantedBuffer> held;
    auto grant = [&] {
      auto [id, data] = pool.GrantBuffer(1000, c.window);
      ASSERT_NE(data, nullptr);
      held.push_back(GrantedBuffer{1000, data, 0});
      pool.WaitGeneralIdle();
    };
    grant();
    grant();
    EXPECT_EQ(pool.GrantedBytes(), 2000u) << "two buffers in use make no spares";
    while (held.size() < c.held) grant();
    EXPECT_EQ(pool.GrantedBytes(), 1000 * (c.held + c.spares));
    for (uint64_t i = 0; i < c.spares; ++i) grant();
    EXPECT_EQ(held.size(), c.held + c.spares);
    EXPECT_LE(pool.GrantedBytes(), c.cache) << "spares stay within the cache";
    EXPECT_LE(pool.GrantedBytes(), 1000 * std::max<uint64_t>(held.size(), c.window))
        << "spares stay within the window";

    const GrantedBuffer back = held.back();
    held.pop_back();
    pool.AddInFlight(back.size);
    pool.ReleaseBuffer(back, false);
    held.push_back(GrantedBuffer{1000, pool.GrantBuffer(1000, c.window).second, 0});
    EXPECT_EQ(held.back().data == back.data, c.keepsGivenBack);

    for (const GrantedBuffer& b : held) {
      pool.AddInFlight(b.size);
      pool.ReleaseBuffer(b, false);
    }
    pool.WaitGeneralIdle();
    EXPECT_EQ(pool.GrantedBytes(), 0u) << "spares go back once nothing of their size is in use";
  }
}

// A writer may itself run on "gen_pool" (a task that writes an object): its
// grants then must not wait for spares queued behind it on that pool, or a
// one-worker pool would wait for ever.
TEST(UpstreamPool, AGrantOnTheGeneralPoolNeverWaitsForSparesQueuedBehindIt) {
  UpstreamSettings settings = SmallCache(100000);
  settings.threads = 1;
  UpstreamPool pool(settings);
  std::promise<std::vector<GrantedBuffer>> done;
  pool.EnqueueGeneral([&] {
    std::vector<GrantedBuffer> held;
    for (int i = 0; i < 4; ++i) {  // the third asks for spares, the fourth finds none made yet
      auto [id, data] = pool.GrantBuffer(1000);
      held.push_back(GrantedBuffer{1000, data, 0});
    }
    done.set_value(held);
  });
  std::future<std::vector<GrantedBuffer>> grants = done.get_future();
  ASSERT_EQ(grants.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a grant waited for its own pool";
  for (const GrantedBuffer& b : grants.get()) {
    EXPECT_NE(b.data, nullptr);
    pool.AddInFlight(b.size);
    pool.ReleaseBuffer(b, false);
  }
}

}  // namespace
