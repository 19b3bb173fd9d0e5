// The readers' clock in tests: the real one moved on by clockAdvance, so a
// test ages chunks and waits without sleeping.
#pragma once

#include <atomic>
#include <cstdint>

#include "read/Chunk.h"
#include "readers/ReaderClock.h"

namespace tavo::test {

inline std::atomic<int64_t> clockAdvance{0};
inline int64_t AdvancedClock() { return Chunk::NowNs() + clockAdvance.load(); }

// A fixture's SetUp: the advanced clock from 0; TearDown gives the real one back.
inline void UseAdvancedClock() {
  clockAdvance = 0;
  SetReaderClockForTesting(AdvancedClock);
}

}  // namespace tavo::test
