/*
 * Counts cache traffic and turns the counts into a text report at the end of a process. RecordRead
 * and RecordFetch add to atomics; CreateCacheStats zeroes the process-wide set and arms the
 * report; DestroyCacheStats claims the report, picks its destination from the environment and has
 * CacheStatsReportLines format the counters. The formatter takes any ReadCounters, not just the
 * process-wide set. Counters are loaded one at a time without a lock, so a report made while
 * threads still record can show figures that disagree slightly.
 */
#include "read/CacheStats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <sstream>

#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "libc/RealFunctions.h"

// The array order is the numbering: level 0 sits at index 0, origin 1 at index 0 of byOrigin.
// Level and origin are counted independently, so 4096 bytes read at level 0 from a chunk of origin
// 3 go to both bytesL1 and readBytesCloud.
void ReadCounters::RecordRead(int level, int origin, uint64_t bytes, bool prefetched) {
  std::atomic<uint64_t>* reads[] = {&readsL1, &readsL2, &readsL3, &readsL4};
  std::atomic<uint64_t>* levelBytes[] = {&bytesL1, &bytesL2, &bytesL3, &bytesL4};
  if (level >= 0 && level <= 3) {
    ++*reads[level];
    *levelBytes[level] += bytes;
  }
  // Added for a level outside 0 to 3 as well, so totalBytes can exceed the sum of the four level
  // counters.
  totalBytes += bytes;
  std::atomic<uint64_t>* byOrigin[] = {&readBytesCold, &readBytesDisk, &readBytesCloud};
  if (origin >= 1 && origin <= 3) *byOrigin[origin - 1] += bytes;
  if (prefetched) prefetchedReadBytes += bytes;
}

// An origin outside 1 to 3 leaves the origin counters alone, but a flagged fetch still counts as a
// prefetch.
void ReadCounters::RecordFetch(int origin, uint64_t bytes, bool prefetched) {
  std::atomic<uint64_t>* fetches[] = {&fetchesCold, &fetchesDisk, &fetchesCloud};
  std::atomic<uint64_t>* fetchBytes[] = {&fetchBytesCold, &fetchBytesDisk, &fetchBytesCloud};
  if (origin >= 1 && origin <= 3) {
    ++*fetches[origin - 1];
    *fetchBytes[origin - 1] += bytes;
  }
  if (prefetched) {
    ++prefetches;
    prefetchBytes += bytes;
  }
}

CacheStats& CacheStats::Inst() {
  // Never destroyed: readers may record during exit.
  static CacheStats* stats = new CacheStats;
  return *stats;
}

namespace {

// Set by the first DestroyCacheStats and cleared by CreateCacheStats, so each create allows one
// report.
std::atomic<bool> g_reported{false};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Longer text is cut to 511 characters, so only short pieces may go through here.
  char text[512];
  va_list args;
  va_start(args, format);
  (void)vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// A percentage as a stream writes a double by default.
std::string Percent(double value) {
  // The default is six significant digits without trailing zeros: 1 of 3 gives 33.3333 and 1 of 2
  // gives 50, where the log form prints 33.3 and 50.0.
  std::ostringstream out;
  out << value;
  return out.str();
}

double Share(uint64_t part, uint64_t whole) {
  // A zero whole gives 0 instead of a division by zero. The result is not capped at 100.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

}  // namespace

std::string FormatByteCount(uint64_t bytes) {
  if (bytes < 1024) return Format("%lu %s", static_cast<unsigned long>(bytes), "B");
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  int unit = 0;
  // 1536 bytes stay at 1.50 KiB; 1048576 bytes start as 1024.0 and become 1.00 MiB. The unit limit
  // keeps the index inside kUnits, so 2^60 bytes print as 1024.00 PiB.
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  return Format("%.2f %s", value, kUnits[unit]);
}

std::vector<std::string> CacheStatsReportLines(const ReadCounters& c, bool logForm) {
  // Copied once, so that the total, the shares and the printed counts agree even while other
  // threads record.
  const uint64_t reads[] = {c.readsL1, c.readsL2, c.readsL3, c.readsL4};
  const uint64_t bytes[] = {c.bytesL1, c.bytesL2, c.bytesL3, c.bytesL4};
  const uint64_t total = reads[0] + reads[1] + reads[2] + reads[3];
  const uint64_t hitBytes = bytes[0] + bytes[1] + bytes[2];
  const uint64_t totalBytes = c.totalBytes;
  static const char* const kLabels[] = {"L1 (HotCache):  ", "L2 (ColdCache): ", "L3 (DiskCache): ",
                                        "L4 (Cloud):     "};
  std::vector<std::string> lines;
  lines.emplace_back("===== SYSTEM-WIDE CACHE STATISTICS =====");
  lines.push_back(Format("Total reads: %lu", static_cast<unsigned long>(total)));
  for (int i = 0; i < 4; ++i) {
    double share = Share(reads[i], total);
    std::string size = FormatByteCount(bytes[i]);
    lines.push_back(logForm ? Format("%s%lu (%.1f%%) - %s", kLabels[i], static_cast<unsigned long>(reads[i]), share,
                                     size.c_str())
                            : Format("%s%lu (", kLabels[i], static_cast<unsigned long>(reads[i])) + Percent(share) +
                                  "%) - " + size);
  }
  const uint64_t promotions[] = {c.fetchesCold, c.fetchesDisk, c.fetchesCloud};
  const uint64_t moved[] = {c.fetchBytesCold, c.fetchBytesDisk, c.fetchBytesCloud};
  const uint64_t used[] = {c.readBytesCold, c.readBytesDisk, c.readBytesCloud};
  if (promotions[0] || promotions[1] || promotions[2]) {
    lines.emplace_back("");
    lines.emplace_back("Promotion Efficiency (bytes read / bytes transferred):");
    for (int i = 0; i < 3; ++i) {
      if (!promotions[i]) continue;
      // Every read adds its bytes again, so a chunk fetched once and read twice in full shows 200%
      // here.
      double efficiency = Share(used[i], moved[i]);
      // Index 0 is the cold cache, which the lines above label L2, hence i + 2.
      std::string head = Format("  L%d: %lu promotions, %s transferred, %s read (", i + 2,
                                static_cast<unsigned long>(promotions[i]), FormatByteCount(moved[i]).c_str(),
                                FormatByteCount(used[i]).c_str());
      lines.push_back(head + (logForm ? Format("%.1f", efficiency) : Percent(efficiency)) + "% efficiency)");
    }
  }
  if (c.prefetches) {
    double efficiency = Share(c.prefetchedReadBytes, c.prefetchBytes);
    lines.emplace_back("");
    lines.emplace_back("Prefetch Efficiency (bytes used / bytes transferred):");
    std::string head = Format("  Prefetched: %lu chunks, %s transferred, %s used (",
                              static_cast<unsigned long>(c.prefetches.load()),
                              FormatByteCount(c.prefetchBytes).c_str(), FormatByteCount(c.prefetchedReadBytes).c_str());
    lines.push_back(head + (logForm ? Format("%.1f", efficiency) : Percent(efficiency)) + "% efficiency)");
  }
  // A hit is a read served at levels 0 to 2: reads of 6, 2, 1 and 1 give 9 of 10, or 90%.
  double hitRate = Share(reads[0] + reads[1] + reads[2], total);
  lines.emplace_back("");
  lines.push_back("Overall hit rate: " + (logForm ? Format("%.2f", hitRate) : Percent(hitRate)) + "%");
  double byteShare = Share(hitBytes, totalBytes);
  lines.push_back("Total bytes: " + FormatByteCount(totalBytes) + " | Hit bytes: " + FormatByteCount(hitBytes) + " (" +
                  (logForm ? Format("%.1f", byteShare) : Percent(byteShare)) + "%)");
  lines.emplace_back("==========================================");
  return lines;
}

void CreateCacheStats() {
  CacheStats& stats = CacheStats::Inst();
  for (std::atomic<uint64_t>* counter :
       {&stats.readsL1, &stats.readsL2, &stats.readsL3, &stats.readsL4, &stats.bytesL1, &stats.bytesL2,
        &stats.bytesL3, &stats.bytesL4, &stats.totalBytes, &stats.fetchesCold, &stats.fetchesDisk,
        &stats.fetchesCloud, &stats.fetchBytesCold, &stats.fetchBytesDisk, &stats.fetchBytesCloud,
        &stats.readBytesCold, &stats.readBytesDisk, &stats.readBytesCloud, &stats.prefetches, &stats.prefetchBytes,
        &stats.prefetchedReadBytes})
    counter->store(0);
  // Cleared last, so that no report can be claimed before the counters are zeroed.
  g_reported = false;
}

void DestroyCacheStats() {
  // The exchange lets one of several concurrent callers through. It comes before the checks below,
  // so a call that finds nothing to report uses up the report too.
  if (g_reported.exchange(true)) return;
  const char* target = GetEnv("TAVO_CACHE_STATS");
  const CacheStats& stats = CacheStats::Inst();
  if (!target || stats.readsL1 + stats.readsL2 + stats.readsL3 + stats.readsL4 == 0) return;
  const std::string value = target;
  const bool toLog = value.empty() || value == "true" || value == "1";
  std::vector<std::string> lines = CacheStatsReportLines(stats, toLog);
  if (toLog) {
    for (const std::string& line : lines) CloudLogPrintf(LOG_DEBUG, "**cache-stats** %s", line.c_str());
    return;
  }
  // Appending keeps earlier reports in the file. If the open fails, the report is lost, because
  // the flag is already taken.
  int fd = real_open(value.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to open cache stats file: %s", value.c_str());
    return;
  }
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // One append: two processes' reports never interleave.
  (void)real_write(fd, text.data(), text.size());  // the exit goes on whatever happens
  real_close(fd);
}
