// ReaderStrategySelector: the process-wide planner of the cluster
// reader's misses. A reader registers when built and deregisters when
// destroyed, records each miss, then asks for its read plan. The plan
// given here is the default one: the rest of the offset's chunk as the
// main part, the chunk's start up to the offset as the left part, and no
// further regions. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ReadPlan {
  uint64_t mainOffset = 0;
  uint64_t mainLength = 0;
  uint64_t leftOffset = 0;
  uint64_t leftLength = 0;  // 0: no left part
  std::vector<std::pair<uint64_t, uint64_t>> regions;  // (offset, length), in order
};

class ReaderStrategySelector {
 public:
  static ReaderStrategySelector& Inst();

  void RegisterReader(const void* reader, const std::string& name, uint64_t size) {}
  void DeregisterReader(const void* reader) {}
  void RecordRead(const void* reader, uint64_t offset, uint64_t length) {}
  // chunkSize is the reader's chunk size.
  ReadPlan PlanRead(const void* reader, uint64_t offset, uint64_t length, uint64_t chunkSize);
};
