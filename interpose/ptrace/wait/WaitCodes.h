// Small pure rules of the wait emulation: the encoding of process groups
// into the pid number space, which wait options ask for which kind of
// child event, and the checkpoint words a debugger may use to hold a
// thread at fixed points. Any thread; signal-safe; no allocation.
#pragma once

#include <stdint.h>

#include <climits>

namespace nsw {

// Positive numbers are pids and -1 any child; group g is stored as -g,
// except group 0 (INT32_MIN) and INT32_MIN (0). getpgid's failure (-1)
// gives 1, which callers treat as unknown and never store.
constexpr int EncodeGroup(int group) {
  if (group == 0) return INT_MIN;
  if (group == INT_MIN) return 0;
  return -group;
}

// The wait option a child event's si_code answers to: exited, killed,
// dumped -> WEXITED; stopped -> WSTOPPED; continued -> WCONTINUED;
// trapped and anything else -> 0, which every option set requests.
constexpr int OptionOfCode(int code) {
  switch (code) {
    case 1:
    case 2:
    case 3:
      return 4;
    case 5:
      return 2;
    case 6:
      return 8;
    default:
      return 0;
  }
}

constexpr bool CodeRequested(int code, int options) {
  return OptionOfCode(code) == 0 || (OptionOfCode(code) & options) != 0;
}

constexpr int kWnowait = 0x01000000;
// The event thread's blocking waitid and its non-blocking poll.
constexpr int kEventWaitOptions = 0x4000000e;  // __WALL | WEXITED | WSTOPPED | WCONTINUED
constexpr int kEventPollOptions = 0x4000000f;  // the same with WNOHANG

// Per-thread checkpoint words: bits 4..7 say what the thread does; bits
// 0..2 belong to an outside agent. Waits and hand-offs that are tied to no
// thread's word use a local word starting at these values.
constexpr uint32_t kWaitLocalWord = 24;
constexpr uint32_t kEventLocalWord = 248;
uint32_t& EventCheckpointWord();
uint32_t& WaiterCheckpointWord();
void Checkpoint(volatile uint32_t& word, uint32_t stage);

}  // namespace nsw
