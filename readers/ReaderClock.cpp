/*
 * Takes the time from a replaceable function pointer, or from Chunk::NowNs while that pointer is
 * null.
 */
#include "readers/ReaderClock.h"

#include <atomic>

#include "read/Chunk.h"

namespace {
std::atomic<ReaderClockFn> testClock{nullptr};
}

int64_t ReaderNowNs() {
  ReaderClockFn clock = testClock.load(std::memory_order_relaxed);
  return clock ? clock() : Chunk::NowNs();
}

void SetReaderClockForTesting(ReaderClockFn clock) { testClock = clock; }
