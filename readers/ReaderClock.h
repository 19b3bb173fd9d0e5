// The steady clock of the readers' time rules (how long a cold-cache chunk
// has been downloading, how long a read took), in nanoseconds. Tests put
// a clock of their own in its place so that no test waits.
#pragma once

#include <cstdint>

using ReaderClockFn = int64_t (*)();

int64_t ReaderNowNs();
// nullptr restores the steady clock. Set before readers run.
void SetReaderClockForTesting(ReaderClockFn clock);
