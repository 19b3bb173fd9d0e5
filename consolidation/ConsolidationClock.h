// The wall clock of the consolidation passes: the cut-off, the age of a
// superseded single-attribute payload and the age of a dead-prefix marker
// all read it, so a test moves time instead of sleeping. Implementations
// must be callable from any thread; SystemConsolidationClock is stateless.
#pragma once

#include <cstdint>

namespace consolidation {

class ConsolidationClock {
 public:
  virtual ~ConsolidationClock() = default;
  // Whole seconds since the epoch.
  [[nodiscard]] virtual uint64_t NowSeconds() const = 0;
};

// The real-time clock; a process-wide object that lives forever.
[[nodiscard]] const ConsolidationClock& SystemConsolidationClock();

// A clock that says what it was set to.
class FixedConsolidationClock final : public ConsolidationClock {
 public:
  explicit FixedConsolidationClock(uint64_t seconds) : seconds_(seconds) {}
  [[nodiscard]] uint64_t NowSeconds() const override { return seconds_; }
  void Set(uint64_t seconds) { seconds_ = seconds; }

 private:
  uint64_t seconds_;
};

// The newest time a pass merges: now - (now mod period) - offset, a period
// of 0 taken as no rounding, then rounded down to a time a merged table
// can record (kTableTimeUnit).
[[nodiscard]] uint64_t ConsolidationCutOff(uint64_t now, uint64_t period, uint64_t offset);

}  // namespace consolidation
