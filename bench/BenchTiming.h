// Timing of shell commands for the benchmarks that compare two programs:
// best of three alternating rounds, with dirty pages written out before
// each run so neither pays for the other's write-back.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tavo::bench {

inline double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Seconds each of two shell commands takes, best of three rounds; the two
// alternate. Negative when a command fails.
inline void TimePair(const std::string& a, const std::string& b, double* ta, double* tb) {
  *ta = *tb = 1e18;
  for (int round = 0; round < 3; ++round) {
    for (int which = 0; which < 2; ++which) {
      const std::string& command = which == 0 ? a : b;
      double* best = which == 0 ? ta : tb;
      if (std::system("sync") != 0) {
        *best = -1;
        return;
      }
      double t0 = Now();
      if (std::system(command.c_str()) != 0) {
        *best = -1;
        return;
      }
      *best = std::min(*best, Now() - t0);
    }
  }
}

}  // namespace tavo::bench
