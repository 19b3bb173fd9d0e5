// ReaderStrategySelector: the process-wide planner of the cluster reader's
// misses. A cluster reader registers when built (file name and size) and
// deregisters when destroyed; for a chunk that no cache holds it records
// the read and asks for a plan. The selector keeps the last reads of each
// reader and the kind of file it reads (by extension), lets each strategy
// score the situation and returns the best one's plan: the aligned block
// by default, 1 MiB ranges for a video preview's probes, and for MXF files
// (with TAVO_EXPERIMENTAL_MXF_HANDLER) the first 2 MiB plus the tail, then
// 132 KiB index reads. Plans are not clipped to the object: the chunk
// fetcher asks the store only for bytes inside it.
//
// Thread-safe. The selector's mutex and a record's mutex are never held
// together. A forked child gets a fresh selector; readers the parent
// registered are unknown to it and get the default plan.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct ReadPlan {
  uint64_t mainOffset = 0;
  uint64_t mainLength = 0;
  uint64_t leftOffset = 0;
  uint64_t leftLength = 0;                             // 0: no left part
  std::vector<std::pair<uint64_t, uint64_t>> regions;  // (offset, length) to prefetch, in order
};

// The name's extension from its last dot, lower-cased, dot included;
// empty without a dot or when the only dot is the name's first character.
std::string GetLowercaseExtension(const std::string& name);

enum ReaderFileType : uint8_t { kOtherFile = 0, kMxfFile = 1, kVideoFile = 3 };

struct ReadEntry {
  uint64_t offset;
  uint64_t length;
};

class ReaderStrategy;

struct ReaderRecord {
  static constexpr size_t kHistory = 8;
  std::string name;
  uint64_t fileSize = 0;
  std::deque<ReadEntry> history;  // oldest first; guarded by mutex
  uint8_t fileType = kOtherFile;
  uint64_t readCount = 0;                     // guarded by mutex
  ReaderStrategy* stickyStrategy = nullptr;  // guarded by mutex
  ReaderStrategy* lastStrategy = nullptr;    // guarded by mutex
  std::mutex mutex;
};

class ReaderStrategy {
 public:
  virtual ~ReaderStrategy() = default;
  // True: once chosen it stays the reader's strategy and scoring stops.
  virtual bool IsSticky() const { return false; }
  // 0 (not at all) to 100 (certainly).
  virtual int Score(ReaderRecord& record, uint64_t readers, uint64_t matching) = 0;
  virtual ReadPlan Plan(ReaderRecord& record, uint64_t offset, uint64_t length) = 0;
  virtual const char* Name() const = 0;
};

// The aligned block of blockSize bytes that holds the read, from the read
// on first; always scores 50.
class ReaderStrategyDefault : public ReaderStrategy {
 public:
  explicit ReaderStrategyDefault(uint64_t blockSize) : blockSize_(blockSize) {}
  int Score(ReaderRecord&, uint64_t, uint64_t) override { return 50; }
  ReadPlan Plan(ReaderRecord& record, uint64_t offset, uint64_t length) override;
  const char* Name() const override { return "default"; }

 private:
  uint64_t blockSize_;
};

// A player's preview of a video or image file: near the start, near the
// end, once more, then tiny probes; 1 MiB from each read.
class ReaderStrategyVideoPreview : public ReaderStrategy {
 public:
  int Score(ReaderRecord& record, uint64_t readers, uint64_t matching) override;
  ReadPlan Plan(ReaderRecord& record, uint64_t offset, uint64_t length) override;
  const char* Name() const override { return "video_preview"; }
};

// An MXF reader: 8 KiB at 0 (the header), then 128 or 132 KiB reads in the
// last 32 MiB (the footer and its index).
class ReaderStrategyMXFPrefetch : public ReaderStrategy {
 public:
  int Score(ReaderRecord& record, uint64_t readers, uint64_t matching) override;
  ReadPlan Plan(ReaderRecord& record, uint64_t offset, uint64_t length) override;
  const char* Name() const override { return "mxf_prefetch"; }
};

class ReaderStrategySelector {
 public:
  // blockSize: the default plan's block; mxfHandler adds the MXF strategy.
  ReaderStrategySelector(uint64_t blockSize, bool mxfHandler);
  ReaderStrategySelector(const ReaderStrategySelector&) = delete;
  ReaderStrategySelector& operator=(const ReaderStrategySelector&) = delete;

  // The process's selector, made on first use with the download chunk size
  // and TAVO_EXPERIMENTAL_MXF_HANDLER; a forked child makes its own.
  static ReaderStrategySelector& Inst();

  void RegisterReader(const void* reader, const std::string& name, uint64_t size);
  void DeregisterReader(const void* reader);
  void RecordRead(const void* reader, uint64_t offset, uint64_t length);
  ReadPlan PlanRead(const void* reader, uint64_t offset, uint64_t length);

  uint64_t BlockSize() const { return blockSize_; }
  // Registered readers of a file type; for tests.
  uint64_t TypeCount(uint8_t fileType);

 private:
  std::unordered_map<const void*, std::unique_ptr<ReaderRecord>> readers_;  // guarded by mutex_
  std::unordered_map<uint8_t, uint64_t> typeCounts_;                        // guarded by mutex_
  std::mutex mutex_;
  const uint64_t blockSize_;
  std::vector<std::unique_ptr<ReaderStrategy>> strategies_;  // scored in this order
  ReaderStrategyDefault* default_ = nullptr;
};
