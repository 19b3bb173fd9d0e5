#include "readers/ReaderStrategySelector.h"

ReaderStrategySelector& ReaderStrategySelector::Inst() {
  static ReaderStrategySelector selector;
  return selector;
}

ReadPlan ReaderStrategySelector::PlanRead(const void*, uint64_t offset, uint64_t, uint64_t chunkSize) {
  ReadPlan plan;
  uint64_t into = offset % chunkSize;
  plan.mainOffset = offset;
  plan.mainLength = chunkSize - into;
  plan.leftOffset = offset - into;
  plan.leftLength = into;
  return plan;
}
