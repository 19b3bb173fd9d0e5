// The cluster reader's tunables that are read once per process: the
// switch heuristic (TAVO_SWITCH) and the sequential-detection window,
// check frequency and thresholds. The main-cache size and the coverage
// threshold live with the other read settings (common/ReaderSettings.h).
// FromText functions are the rules for any text (null: unset). Any thread.
#pragma once

#include <cstdint>

struct ClusterTunables {
  bool switchEnabled = false;
  uint64_t window = 20;
  uint64_t checkFrequency = 5;
  double strongThreshold = 0.85;
  double mediumThreshold = 0.65;
  double weakThreshold = 0.5;
};

// Above 0 turns switching on; no number leaves it off, out of range turns it on.
[[nodiscard]] bool SwitchEnabledFromText(const char* text);
// Default 20, [10, 100].
[[nodiscard]] uint64_t DetectWindowFromText(const char* text);
// Default 5, at most 50, 0 gives 1.
[[nodiscard]] uint64_t DetectCheckFrequencyFromText(const char* text);
// fallback without a number, 1.0 out of range, else within [low, 1.0].
[[nodiscard]] double DetectThresholdFromText(const char* text, double fallback, double low);

// The process's values, read on first use.
[[nodiscard]] const ClusterTunables& GetClusterTunables();
