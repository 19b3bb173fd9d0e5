#include "consolidation/ConsolidationClock.h"

#include <time.h>

#include "consolidation/ConsolidationTable.h"

namespace consolidation {

namespace {

class RealTimeClock final : public ConsolidationClock {
 public:
  [[nodiscard]] uint64_t NowSeconds() const override {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<uint64_t>(now.tv_sec);
  }
};

// Constant-initialised and stateless: no guard, usable in a forked child.
constinit const RealTimeClock kRealTimeClock;

}  // namespace

const ConsolidationClock& SystemConsolidationClock() { return kRealTimeClock; }

uint64_t ConsolidationCutOff(uint64_t now, uint64_t period, uint64_t offset) {
  const uint64_t rounded = now - (period ? now % period : 0);
  const uint64_t cutOff = rounded > offset ? rounded - offset : 0;
  // The merged table records its time in whole units: a cut-off between
  // two would be read back earlier, and every file put in that gap would
  // lose its merged row to the readers' "object newer than its table" rule.
  return cutOff - cutOff % kTableTimeUnit;
}

}  // namespace consolidation
