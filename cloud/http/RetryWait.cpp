/*
 * Waits against a steady-clock deadline, so wall-clock changes do not alter the wait.
 */
#include "cloud/http/RetryWait.h"

#include <algorithm>
#include <thread>

namespace tavo::http {

bool WaitWhileWanted(std::chrono::milliseconds d, const ContinueFn& keepGoing) {
  auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    // Asked before the deadline test, so even a zero wait can report cancellation.
    if (keepGoing && !keepGoing()) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace tavo::http
