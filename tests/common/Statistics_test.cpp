#include "common/Statistics.h"
#include "tests/support/TestEnv.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>
#include <vector>

TEST(ActivityStats, SummaryOfOneCloudReadMatchesReportFormat) {
  ActivityStats stats;
  stats.Start(0, 1000);
  stats.Start(1, 2000);
  EXPECT_EQ(stats.StartTime(), 1000);
  stats.AddRead(kCloudRaw, 4096, 4096, 0, 1, "s3://b/k");
  EXPECT_EQ(FormatActivityStats(stats, true, 3000),
            "Activity 1 Cloud:  raw: up 0=0 down 1=4096/4096 virt: up 0=0 down 0=0/0 comp: down "
            "0=0/0 Local:  virt: up 0=0 down 0=0/0 comp: down 0=0/0");
}

TEST(ActivityStats, EveryKindLandsInItsOwnField) {
  ActivityStats stats;
  stats.AddWrite(kCloudRaw, 10, 0, 1, nullptr);
  stats.AddWrite(kCloudVirt, 20, 0, 2, nullptr);
  stats.AddRead(kCloudVirt, 30, 31, 0, 3, nullptr);
  stats.AddRead(kCloudComp, 40, 41, 0, 4, nullptr);
  stats.AddWrite(kLocalVirt, 50, 0, 5, nullptr);
  stats.AddRead(kLocalVirt, 60, 61, 0, 6, nullptr);
  stats.AddRead(kLocalComp, 70, 71, 0, 7, nullptr);
  stats.AddRead(kLocalRaw, 80, 81, 0, 8, nullptr);  // counted, never shown
  EXPECT_EQ(FormatActivityStats(stats, true, 0),
            "Activity 1 Cloud:  raw: up 1=10 down 0=0/0 virt: up 2=20 down 3=30/31 comp: down "
            "4=40/41 Local:  virt: up 5=50 down 6=60/61 comp: down 7=70/71");
  EXPECT_EQ(stats.Kind(kLocalRaw).bytesRead.load(), 80u);
}

TEST(ActivityStats, UnforcedReportsCountDownAndForcedOneSetsOne) {
  ActivityStats stats;
  EXPECT_EQ(FormatActivityStats(stats, false, 0).rfind("Activity -1 ", 0), 0u);
  EXPECT_EQ(FormatActivityStats(stats, false, 0).rfind("Activity -2 ", 0), 0u);
  EXPECT_TRUE(stats.ShouldReport());  // negative mode always reports
  EXPECT_EQ(FormatActivityStats(stats, true, 0).rfind("Activity 1 ", 0), 0u);
  EXPECT_EQ(FormatActivityStats(stats, false, 0).rfind("Activity 1 ", 0), 0u);  // positive stays
}

TEST(ActivityStats, OutOfRangeSizesCountAsZero) {
  tavo::test::SetEnv("QK_LM_ATTEMPTS", "1", 1);
  ActivityStats stats;
  testing::internal::CaptureStderr();
  stats.AddRead(kCloudRaw, kTransferSizeLimit + 1, kTransferSizeLimit, 0, 1, nullptr);
  stats.AddWrite(kCloudRaw, kTransferSizeLimit + 1, 0, 1, "f");
  std::string err = testing::internal::GetCapturedStderr();
  tavo::test::UnsetEnv("QK_LM_ATTEMPTS");
  EXPECT_NE(err.find("Logging out of range read file size! Name '<noName>', bytesXfer 281474976710657 "
                     "bytesFile 281474976710656 threshold 281474976710656\n"),
            std::string::npos);
  EXPECT_NE(err.find("Logging out of range write file size! Name 'f', bytesXfer 281474976710657 "
                     "threshold 281474976710656\n"),
            std::string::npos);
  const auto& c = stats.Kind(kCloudRaw);
  EXPECT_EQ(c.bytesRead.load(), 0u);
  EXPECT_EQ(c.readFileBytes.load(), kTransferSizeLimit);  // exactly 2^48 is kept
  EXPECT_EQ(c.bytesWritten.load(), 0u);
  EXPECT_EQ(c.reads.load(), 1u);

  testing::internal::CaptureStderr();
  stats.AddRead(kCloudRaw, kTransferSizeLimit + 1, 0, 0, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // silent without QK_LM_ATTEMPTS
}

TEST(ActivityStats, ZeroBytesOfUnknownSizeCountsOnlyTheCall) {
  ActivityStats stats;
  stats.AddRead(kCloudRaw, 0, ~uint64_t{0}, 0, 1, nullptr);
  EXPECT_EQ(stats.Activity(), 1u);
  EXPECT_EQ(stats.Kind(kCloudRaw).reads.load(), 0u);
  EXPECT_TRUE(stats.Changed());
  stats.MarkReported();
  EXPECT_FALSE(stats.Changed());
}

TEST(ActivityStats, ShouldReportAtHundredCloudTransfers) {
  ActivityStats stats;
  for (int i = 0; i < 99; ++i) stats.AddRead(kCloudRaw, 1000, 1000, 0, 1, nullptr);
  EXPECT_FALSE(stats.ShouldReport());
  stats.AddRead(kCloudRaw, 1000, 1000, 0, 1, nullptr);
  EXPECT_TRUE(stats.ShouldReport());

  // A positive mode with activity beyond the threshold is reset to 0.
  ActivityStats busy;
  busy.Start(1, 0);
  busy.AddWrite(kCloudRaw, 200000000, 0, 1, nullptr);
  busy.MarkReported();
  EXPECT_TRUE(busy.ShouldReport());
  EXPECT_EQ(busy.Mode(), 0);
  // New activity in a positive mode reports regardless of the amount.
  ActivityStats fresh;
  fresh.Start(1, 0);
  fresh.AddWrite(kLocalRaw, 1, 0, 1, nullptr);
  EXPECT_TRUE(fresh.ShouldReport());
  EXPECT_EQ(fresh.Mode(), 1);
}

TEST(ActivityStats, ConcurrentRecordsAreAllCounted) {
  ActivityStats stats;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) stats.AddWrite(kCloudRaw, 3, 0, 1, nullptr);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stats.Activity(), 4000u);
  EXPECT_EQ(stats.Kind(kCloudRaw).bytesWritten.load(), 12000u);
}
