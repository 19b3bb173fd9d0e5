// Read statistics: how many reads each cache level served, how many bytes
// were fetched from where, and how much of the prefetched data was read.
// ReadCounters is the set of counters; each reader may keep its own
// (ReaderStats) and every count also goes to the process-wide CacheStats.
// Counters change by atomic addition only: any thread may record, nothing
// locks or allocates.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct ReadCounters {
  // Reads and bytes served at cache level 0 (main cache) to 3 (cloud).
  std::atomic<uint64_t> readsL1{0}, readsL2{0}, readsL3{0}, readsL4{0};
  std::atomic<uint64_t> bytesL1{0}, bytesL2{0}, bytesL3{0}, bytesL4{0};
  std::atomic<uint64_t> totalBytes{0};
  // Chunk fetches and their bytes by origin: 1 cold cache, 2 disk cache, 3 cloud.
  std::atomic<uint64_t> fetchesCold{0}, fetchesDisk{0}, fetchesCloud{0};
  std::atomic<uint64_t> fetchBytesCold{0}, fetchBytesDisk{0}, fetchBytesCloud{0};
  // Bytes read from chunks of each origin.
  std::atomic<uint64_t> readBytesCold{0}, readBytesDisk{0}, readBytesCloud{0};
  std::atomic<uint64_t> prefetches{0}, prefetchBytes{0}, prefetchedReadBytes{0};

  // One read that returned bytes, with the chunk's level, origin and prefetch flag.
  void RecordRead(int level, int origin, uint64_t bytes, bool prefetched);
  // One chunk fetched, with its origin, length and prefetch flag.
  void RecordFetch(int origin, uint64_t bytes, bool prefetched);
};

// The process-wide counters; never destroyed, so a reader still running
// during exit records safely, but only counts between CreateCacheStats
// and DestroyCacheStats are reported.
class CacheStats : public ReadCounters {
 public:
  static CacheStats& Inst();
};

// Zeroes the process's counters (at start-up and in a fork child, which
// reports only its own reads).
void CreateCacheStats();
// Writes the report of TAVO_CACHE_STATS once: "", "1" or "true" into the
// log at DEBUG, any other value appended to that file; nothing when the
// variable is unset or no read was counted. Later counts are dropped.
void DestroyCacheStats();

// "512 B", else the count in KiB to PiB with two decimals ("1.00 KiB").
[[nodiscard]] std::string FormatByteCount(uint64_t bytes);
// The report's lines, without line ends; logForm: the log's own formats.
[[nodiscard]] std::vector<std::string> CacheStatsReportLines(const ReadCounters& counters, bool logForm);
