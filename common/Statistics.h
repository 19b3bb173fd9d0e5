// Activity statistics: the process's record of file transfers (counts and
// bytes per kind of file) and the one-line summary printed at exit and on
// the "stats" control command. Every counter changes by atomic add or
// exchange only, so any thread may record at any time without a lock or an
// allocation; a report reads the counters without a lock and may mix values
// from before and after a concurrent transfer.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <string>

// Index of the transfer counters. Bit 2 marks cloud files, bit 1 the
// decompressing view and bit 0 the compressed file under it; kinds 0 and 3
// are counted (0) or unused (3) and never shown.
enum TransferKind : int {
  kLocalRaw = 0,
  kLocalComp = 1,
  kLocalVirt = 2,
  kNoKind = 3,
  kCloudRaw = 4,
  kCloudComp = 5,
  kCloudVirt = 6,
  kTransferKinds = 7,
};

// Sizes above this are taken for garbage and counted as 0.
inline constexpr uint64_t kTransferSizeLimit = uint64_t{1} << 48;

class FileTransferStats {
 public:
  struct Counters {
    std::atomic<uint64_t> writes{0}, reads{0}, bytesWritten{0}, bytesRead{0}, readFileBytes{0};
  };

  // One read of a file of kind `kind`. bytesRead 0 with fileBytes all ones
  // counts the call only.
  void AddRead(int kind, uint64_t bytesRead, uint64_t fileBytes, uint64_t time, int count,
               const char* name);
  void AddWrite(int kind, uint64_t bytesWritten, uint64_t time, int count, const char* name);

  const Counters& Kind(int kind) const { return kinds_[kind]; }
  uint64_t Activity() const { return activity_.load(); }

 protected:
  std::atomic<uint64_t> activity_{0};
  std::atomic<uint64_t> lastTransferTime_{0};
  Counters kinds_[kTransferKinds];
};

class ActivityStats : public FileTransferStats {
 public:
  // Stores the mode; the first non-zero time becomes the start time.
  void Start(int mode, time_t now);
  // Whether anything was recorded since the last report.
  [[nodiscard]] bool Changed() const;
  void MarkReported();
  // Whether a forced report is worth printing: always after unforced
  // reports (negative mode), on new cloud activity, or once the cloud and
  // decompressed-view traffic passes 100 transfers, 1e8 bytes or 1e9 file
  // bytes (which also resets a positive mode to 0).
  [[nodiscard]] bool ShouldReport();

  int Mode() const { return mode_.load(); }
  time_t StartTime() const { return startTime_.load(); }

 private:
  friend std::string FormatActivityStats(ActivityStats& stats, bool force, time_t now);

  std::atomic<int> mode_{0};
  std::atomic<uint64_t> lastReported_{0};
  std::atomic<time_t> startTime_{0};
  std::atomic<time_t> lastReportTime_{0};
};

// Updates the report bookkeeping (report time, reported counter, mode) and
// builds the summary text, e.g. "Activity 1 Cloud:  raw: up 0=0 down
// 1=4096/4096 virt: ... Local:  virt: ... comp: down 0=0/0".
[[nodiscard]] std::string FormatActivityStats(ActivityStats& stats, bool force, time_t now);
