// The read settings' text rules: defaults, bounds and what too-large or
// non-numeric texts give.
#include "common/ReaderSettings.h"

#include <gtest/gtest.h>

namespace {

constexpr const char* kHuge = "99999999999999999999999";

TEST(ReaderSettingsTest, UnsignedTable) {
  struct Case {
    const char* name;
    uint64_t (*rule)(const char*);
    const char* text;
    uint64_t expected;
  } cases[] = {
      {"cache", ClusterCacheSizeFromText, nullptr, 32},
      {"cache", ClusterCacheSizeFromText, "abc", 32},
      {"cache", ClusterCacheSizeFromText, "1", 2},
      {"cache", ClusterCacheSizeFromText, "99999", 12800},
      {"cache", ClusterCacheSizeFromText, kHuge, 12800},
      {"tokens", DownloadTokensFromText, nullptr, 128},
      {"tokens", DownloadTokensFromText, "0", 2},
      {"tokens", DownloadTokensFromText, "64", 64},
      {"split", SplitThresholdFromText, nullptr, 524288},
      {"split", SplitThresholdFromText, "512K", 262144},
      {"split", SplitThresholdFromText, "-1", 67108864},
      {"split", SplitThresholdFromText, "1048576", 1048576},
      {"gc", GcThresholdFromText, nullptr, 134217728},
      {"gc", GcThresholdFromText, "1", 33554432},
      {"gc", GcThresholdFromText, kHuge, 107374182400ULL},
      {"random", RandomSwitchThresholdFromText, nullptr, 5},
      {"random", RandomSwitchThresholdFromText, "3", 5},
      {"random", RandomSwitchThresholdFromText, "5000", 1000},
      {"random", RandomSwitchThresholdFromText, "17", 17},
      {"random", RandomSwitchThresholdFromText, kHuge, 1000},
      {"chunk", DownloadChunkSizeFromText, nullptr, 8 << 20},
      {"chunk", DownloadChunkSizeFromText, "0", 1 << 20},
      {"chunk", DownloadChunkSizeFromText, kHuge, 16 << 20},
      {"cold", ColdCacheBudgetFromText, nullptr, 0},
      {"cold", ColdCacheBudgetFromText, "abc", 0},
      {"cold", ColdCacheBudgetFromText, "-1", 12800},
      {"cold", ColdCacheBudgetFromText, kHuge, 12800},
      {"cold", ColdCacheBudgetFromText, "100", 100},
      {"cold", ColdCacheBudgetFromText, "20000", 12800},
      {"warm-up lookups", ColdWarmUpLookupsFromText, nullptr, 50},
      {"warm-up lookups", ColdWarmUpLookupsFromText, "x", 50},
      {"warm-up lookups", ColdWarmUpLookupsFromText, "9999", 5000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.rule(c.text), c.expected) << c.name << " " << (c.text ? c.text : "unset");
}

TEST(ReaderSettingsTest, SignedAndFloatingTable) {
  EXPECT_EQ(TrackerSizeFromText(nullptr), 10);
  EXPECT_EQ(TrackerSizeFromText("-5"), 10);
  EXPECT_EQ(TrackerSizeFromText("50"), 50);
  EXPECT_EQ(TrackerSizeFromText("5000"), 1000);
  EXPECT_EQ(TrackerSizeFromText(kHuge), 1000);
  struct Case {
    int32_t (*rule)(const char*);
    const char* text;
    int32_t expected;
  } cases[] = {
      {ColdWindowSizeFromText, nullptr, 1000}, {ColdWindowSizeFromText, "5", 10},
      {ColdWindowSizeFromText, "x", 1000},     {ColdWindowSizeFromText, "200000", 100000},
      {ColdWindowSecondsFromText, nullptr, 5}, {ColdWindowSecondsFromText, "0", 1},
      {ColdWindowSecondsFromText, "1", 1},     {ColdWindowSecondsFromText, "4000", 3600},
      {ColdWindowSecondsFromText, kHuge, 3600}, {ColdWarmUpSecondsFromText, nullptr, 1},
      {ColdWarmUpSecondsFromText, "0", 1},     {ColdWarmUpSecondsFromText, "500", 100},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rule(c.text), c.expected) << (c.text ? c.text : "unset");
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText(nullptr), 0.5);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("0.05"), 0.1);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("7"), 1.0);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("x"), 0.5);
  EXPECT_DOUBLE_EQ(ClusterCoverageThresholdFromText("0.75"), 0.75);
}

// One rule serves the read front end, the S3 summary and the GCS pool: a
// starting count (the online processors, 8 when unknown) that the variable
// replaces when it is a number.
TEST(ReaderSettingsTest, DownloadThreadsTable) {
  const struct {
    long processors;
    const char* text;
    uint64_t threads;
  } cases[] = {
      {4, nullptr, 8},   {64, nullptr, 64}, {-1, nullptr, 8}, {0, "many", 8},  {64, "many", 64},
      {16, "3", 8},      {16, "9", 9},      {4, "12x", 12},   {64, "1000", 512}, {64, kHuge, 512},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DownloadThreadsFrom(c.processors, c.text), c.threads)
        << c.processors << " " << (c.text ? c.text : "unset");
  EXPECT_EQ(DownloadThreadsFromText("abc", 128), 128u);
  EXPECT_EQ(DownloadThreadsFromText(nullptr, 2), 8u);
}

}  // namespace
