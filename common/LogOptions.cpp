#include "common/LogOptions.h"

#include <atomic>

#include "common/GlobalOptions.h"

namespace {

// A published set of log options. A change of the record publishes a new
// set rather than rewriting the current one, which a LogMessage may still
// read; the sets are chained so that all stay reachable for the process.
struct PublishedLogOptions {
  LogOptions options;
  const PublishedLogOptions* previous = nullptr;
};

std::atomic<const PublishedLogOptions*> g_current{nullptr};

bool SameAs(const LogOptions& options, const GlobalOptions& rec) {
  return options.debugLevel == rec.logLevel && options.logToFile == (rec.logToFile != 0) &&
         options.logFilePath == rec.logFileName;
}

}  // namespace

const LogOptions& CurrentLogOptions() {
  static const LogOptions defaults;
  if (!*GlobalOptionsBuilt()) return defaults;
  const GlobalOptions& rec = GetGlobalOptions().primary;
  const PublishedLogOptions* current = g_current.load(std::memory_order_acquire);
  while (!current || !SameAs(current->options, rec)) {
    auto* next = new PublishedLogOptions{{rec.logLevel, rec.logToFile != 0, rec.logFileName}, current};
    if (g_current.compare_exchange_strong(current, next, std::memory_order_acq_rel)) return next->options;
    delete next;  // another thread published first: compare with its set
  }
  return current->options;
}
