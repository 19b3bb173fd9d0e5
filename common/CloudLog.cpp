// Minimal log: the threshold is fixed at ERROR and lines go to standard
// error. The full log (settings text, log files, diagnostics window, line
// header) replaces this behind the same interface.
#include "common/CloudLog.h"

#include <atomic>
#include <cstdio>

#include "interpose/runtime/RealFunctions.h"

namespace {
std::atomic<bool> g_created{false};
}

void CreateCloudLog() { g_created = true; }
void DestroyCloudLog() { g_created = false; }

bool CloudLogIsEnabled(int level) {
  return g_created && level >= LOG_ERROR && level != LOG_ACCESS && level != LOG_DUMP;
}

void CloudLogPrintf(int level, const char* format, ...) {
  if (!CloudLogIsEnabled(level)) return;
  char line[2048];
  va_list ap;
  va_start(ap, format);
  vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  real_fprintf(stderr, "tavo: %s", line);
}

void HexDump(int, const void*, uint64_t, uint64_t) {}
void HexDump(const void*, uint64_t, uint64_t) {}
