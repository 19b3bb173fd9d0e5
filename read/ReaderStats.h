// ReaderStats: the read statistics of one reader (its kind as the label,
// the object's display name), forwarded count by count to the process-wide
// CacheStats, and summed up in one DEBUG line when the reader goes away.
// Held by shared pointer; any thread of the reader may record.
#pragma once

#include <cstdint>
#include <string>

#include "read/CacheStats.h"

class ReaderStats {
 public:
  ReaderStats(std::string label, std::string objectName);

  void RecordRead(int level, int origin, uint64_t bytes, bool prefetched);
  void RecordFetch(int origin, uint64_t bytes, bool prefetched);
  // Logs the summary line; nothing when the reader made no reads.
  void Print() const;

  const ReadCounters& Counters() const { return counters_; }

 private:
  std::string label_;
  std::string objectName_;
  ReadCounters counters_;
};

// "1023 B", "1.50 KiB", ... up to PiB.
std::string FormatByteSize(uint64_t bytes);
