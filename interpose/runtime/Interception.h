// The interception switch that every exported interposer tests first: while
// it answers false, an export calls its real_ stub with its arguments
// unchanged. Interception is off until the interposition context has loaded
// its options, and off again from the exit step on.
#pragma once

#include <atomic>

namespace tavo {

// Stand-in for the options record's interception-off byte (1 at load): no
// interposition context exists yet, so nothing switches it on.
inline std::atomic<unsigned char> gInterceptionOff{1};

inline bool InterceptionActive() {
  return gInterceptionOff.load(std::memory_order_relaxed) == 0;
}

}  // namespace tavo
