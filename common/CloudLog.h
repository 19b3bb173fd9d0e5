// The log: the one diagnostic channel of the core. Every component reports
// through CloudLogPrintf with a level and a printf format. Until
// CreateCloudLog has run (and after DestroyCloudLog) calls have no effect.
// Thread-safe; allocates only through the private allocator and writes
// through the real_ stubs, so it may be called from inside interposers.
#pragma once

#include <cstdarg>
#include <cstdint>

enum CloudLogLevel : int {
  LOG_DIAG = 1,
  LOG_TRACE = 2,
  LOG_DEBUG = 3,
  LOG_DEV = 4,
  LOG_WARNING = 5,
  LOG_ERROR = 6,
  LOG_ACCESS = 100,
  LOG_DUMP = 101,
};

void CreateCloudLog();
void DestroyCloudLog();

void CloudLogPrintf(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool CloudLogIsEnabled(int level);

void HexDump(int level, const void* data, uint64_t count, uint64_t base);
void HexDump(const void* data, uint64_t count, uint64_t base);
