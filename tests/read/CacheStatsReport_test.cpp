// The exit report of TAVO_CACHE_STATS: where it goes, when it is left
// out, and its sizes and blocks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "read/CacheStats.h"
#include "tests/read/LogLines.h"
#include "tests/support/TestEnv.h"

namespace {

using tavo::test::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The search resumes one character after the start of each match, not after its end, so
// overlapping matches would count separately.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(CacheStatsReport, ByteCounts) {
  // The cases sit on unit boundaries: 1023 is still whole bytes without decimals, while 1024 is
  // the first value shown as KiB with two. PiB is the largest unit expected, so 2^60 stays at
  // 1024.00 PiB instead of moving up.
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},        {1024, "1.00 KiB"},
               {1048576, "1.00 MiB"}, {1536, "1.50 KiB"},      {1ULL << 50, "1.00 PiB"},
               {1ULL << 60, "1024.00 PiB"}};
  for (const Case& c : cases) EXPECT_EQ(FormatByteCount(c.bytes), c.text) << c.bytes;
}

TEST(CacheStatsReport, BlocksAppearOnlyForWhatWasCounted) {
  ReadCounters counters;
  // The two reads land in different tiers, L1 and L3, so each holds half of the reads. Together
  // they are 2047 bytes, just under 2 KiB, which two decimals round to 2.00 KiB.
  counters.RecordRead(0, 0, 1024, false);
  counters.RecordRead(2, 2, 1023, false);
  // The fetch moves 2048 bytes into a tier that has served 1023, which gives the efficiency
  // expected below: 1023 / 2048 = 49.9512%.
  counters.RecordFetch(2, 2048, false);
  std::vector<std::string> lines = CacheStatsReportLines(counters, false);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  EXPECT_NE(text.find("Total reads: 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("L1 (HotCache):  1 (50%) - 1.00 KiB\n"), std::string::npos) << text;
  EXPECT_NE(text.find("L3 (DiskCache): 1 (50%) - 1023 B\n"), std::string::npos) << text;
  // A tier without reads still gets its line here, unlike the promotion lines, which are left out
  // when nothing was counted.
  EXPECT_NE(text.find("L4 (Cloud):     0 (0%) - 0 B\n"), std::string::npos) << text;
  // Only the tier that promoted has a line; no prefetch block.
  EXPECT_NE(text.find("  L3: 1 promotions, 2.00 KiB transferred, 1023 B read (49.9512% efficiency)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("  L2: "), std::string::npos);
  EXPECT_EQ(text.find("Prefetch"), std::string::npos);
  EXPECT_NE(text.find("Overall hit rate: 100%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Total bytes: 2.00 KiB | Hit bytes: 2.00 KiB (100%)\n"), std::string::npos) << text;
  EXPECT_EQ(lines.front(), "===== SYSTEM-WIDE CACHE STATISTICS =====");
  EXPECT_EQ(lines.back(), "==========================================");
}

TEST(CacheStatsReport, GoesToTheNamedFileOrTheLog) {
  TempDir dir;
  const std::string path = dir.path() + "/stats.txt";
  (void)tavo::test::SetEnv("TAVO_CACHE_STATS", path.c_str());

  // No reads: no report, no file.
  CreateCacheStats();
  DestroyCacheStats();
  struct stat st;
  // stat() has to fail: even an empty file would mean that the path was opened without a report to
  // write.
  EXPECT_NE(::stat(path.c_str(), &st), 0);

  // Two processes' worth: two reports, appended.
  for (int run = 0; run < 2; ++run) {
    CreateCacheStats();
    // One read per run, so both reports must show exactly 100 B in L3. Counts carried over from
    // the first run would make the second report show 2 reads.
    CacheStats::Inst().RecordRead(2, 2, 100, false);
    DestroyCacheStats();
    CacheStats::Inst().RecordRead(3, 3, 100, false);  // after the report: dropped
    // The second destroy without a create in between must not write again, or the header would
    // appear more than twice.
    DestroyCacheStats();
  }
  std::string text = Slurp(path);
  EXPECT_EQ(Count(text, "===== SYSTEM-WIDE CACHE STATISTICS ====="), 2) << text;
  EXPECT_EQ(Count(text, "L3 (DiskCache): 1 (100%) - 100 B"), 2) << text;

  for (const char* value : {"1", "true", ""}) {
    // Declared inside the loop so that each value is checked against its own log lines. The log
    // form prints the share as 100.0%, where the file form above has 100%.
    LogLines log;
    (void)tavo::test::SetEnv("TAVO_CACHE_STATS", value);
    CreateCacheStats();
    CacheStats::Inst().RecordRead(0, 0, 10, false);
    DestroyCacheStats();
    EXPECT_EQ(log.Count("**cache-stats** ===== SYSTEM-WIDE CACHE STATISTICS ====="), 1) << value;
    EXPECT_EQ(log.Count("**cache-stats** L1 (HotCache):  1 (100.0%) - 10 B"), 1) << value;
  }
  // A path that cannot be opened: the ERROR line, nothing else.
  LogLines log;
  const std::string bad = dir.path() + "/missing/stats.txt";
  (void)tavo::test::SetEnv("TAVO_CACHE_STATS", bad.c_str());
  CreateCacheStats();
  // A read is needed to reach the failing open, since without reads there is no report. The
  // directory "missing" is never created, so the open cannot succeed.
  CacheStats::Inst().RecordRead(0, 0, 10, false);
  DestroyCacheStats();
  EXPECT_EQ(log.Count("Failed to open cache stats file: " + bad), 1);
  EXPECT_EQ(log.Count("**cache-stats**"), 0);
  (void)tavo::test::UnsetEnv("TAVO_CACHE_STATS");
}

}  // namespace
