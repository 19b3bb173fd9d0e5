/*
 * Adds each read and fetch to the reader's own counters and, with the same arguments, to the
 * process-wide CacheStats, so one call keeps both views in step. Print draws only on the reader's
 * own counters: it turns them into shares by level and by bytes, with sizes made readable by
 * FormatByteSize.
 */
#include "read/ReaderStats.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "common/CloudLog.h"

ReaderStats::ReaderStats(std::string label, std::string objectName)
    : label_(std::move(label)), objectName_(std::move(objectName)) {}

void ReaderStats::RecordRead(int level, int origin, uint64_t bytes, bool prefetched) {
  counters_.RecordRead(level, origin, bytes, prefetched);
  CacheStats::Inst().RecordRead(level, origin, bytes, prefetched);
}

void ReaderStats::RecordFetch(int origin, uint64_t bytes, bool prefetched) {
  counters_.RecordFetch(origin, bytes, prefetched);
  CacheStats::Inst().RecordFetch(origin, bytes, prefetched);
}

std::string FormatByteSize(uint64_t bytes) {
  char text[64];
  if (bytes < 1024) {
    snprintf(text, sizeof text, "%lu %s", static_cast<unsigned long>(bytes), "B");
    return text;
  }
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  snprintf(text, sizeof text, "%.2f %s", value, kUnits[unit]);
  return text;
}

void ReaderStats::Print() const {
  uint64_t l1 = counters_.readsL1, l2 = counters_.readsL2, l3 = counters_.readsL3, l4 = counters_.readsL4;
  uint64_t total = l1 + l2 + l3 + l4;
  // Also keeps share from dividing by zero.
  if (total == 0) return;
  auto share = [&](uint64_t n) { return static_cast<double>(n) / static_cast<double>(total) * 100; };
  uint64_t totalBytes = counters_.totalBytes;
  // L4 bytes are left out, so L4 counts as the miss level here and in the hit rate by reads: three
  // L1 reads and one L4 read give 75.00%.
  uint64_t hits = counters_.bytesL1 + counters_.bytesL2 + counters_.bytesL3;
  // Needs its own zero check, since the one above counts reads, not bytes.
  double hitShare = totalBytes == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(totalBytes) * 100;
  CloudLogPrintf(LOG_DEBUG,
                 "**reader-stats** [%s|%s] Total reads: %lu (L1: %lu/%.1f%%, L2: %lu/%.1f%%, L3: %lu/%.1f%%, L4: "
                 "%lu/%.1f%%) Hit rate: %.2f%% | Total: %s, Hits: %s (%.1f%%)",
                 label_.c_str(), objectName_.c_str(), static_cast<unsigned long>(total), static_cast<unsigned long>(l1),
                 share(l1), static_cast<unsigned long>(l2), share(l2), static_cast<unsigned long>(l3), share(l3),
                 static_cast<unsigned long>(l4), share(l4), share(l1 + l2 + l3), FormatByteSize(totalBytes).c_str(),
                 FormatByteSize(hits).c_str(), hitShare);
}
