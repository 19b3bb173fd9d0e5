/*
 * Turns environment text into the cluster reader's settings. Parsers apply defaults and bounds,
 * and a function-local static runs them once, on the first call, so later environment changes go
 * unseen.
 */
#include "readers/ClusterTunables.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "common/EnvMap.h"
#include "common/ReaderSettings.h"

namespace {
bool HasNumber(const char* text, char** end, double* value) {
  // strtod leaves errno alone on success, so a stale ERANGE would mislead the caller's check.
  errno = 0;
  *value = strtod(text, end);
  return *end != text;
}
}  // namespace

bool SwitchEnabledFromText(const char* text) {
  if (!text) return false;
  char* end = nullptr;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (end == text) return false;
  // Size wins over sign here: "-3000000000" gives true, while "-3" gives false.
  if (errno == ERANGE || value > INT_MAX || value < INT_MIN) return true;
  return value > 0;
}

uint64_t DetectWindowFromText(const char* text) { return UnsignedSetting(text, 20, 100, 10, 100); }

uint64_t DetectCheckFrequencyFromText(const char* text) { return UnsignedSetting(text, 5, 50, 1, 50); }

double DetectThresholdFromText(const char* text, double fallback, double low) {
  if (!text) return fallback;
  char* end = nullptr;
  double value = 0;
  if (!HasNumber(text, &end, &value)) return fallback;
  // "nan" and "inf" parse without ERANGE, and std::clamp would pass a NaN through.
  if (errno == ERANGE || !std::isfinite(value)) return 1.0;
  return std::clamp(value, low, 1.0);
}

const ClusterTunables& GetClusterTunables() {
  static const ClusterTunables tunables = [] {
    // The parsers zero errno; restoring it hides that from whichever caller comes first.
    int saved = errno;
    ClusterTunables t;
    t.switchEnabled = SwitchEnabledFromText(GetEnv("TAVO_SWITCH"));
    t.window = DetectWindowFromText(GetEnv("TAVO_SEQ_DETECT_WINDOW"));
    t.checkFrequency = DetectCheckFrequencyFromText(GetEnv("TAVO_SEQ_DETECT_CHECK_FREQ"));
    t.strongThreshold = DetectThresholdFromText(GetEnv("TAVO_SEQ_DETECT_STRONG_THR"), 0.85, 0.5);
    t.mediumThreshold = DetectThresholdFromText(GetEnv("TAVO_SEQ_DETECT_MEDIUM_THR"), 0.65, 0.3);
    t.weakThreshold = DetectThresholdFromText(GetEnv("TAVO_SEQ_DETECT_WEAK_THR"), 0.5, 0.1);
    errno = saved;
    return t;
  }();
  return tunables;
}
