// The engine's side of the shared services. Each definition here takes the
// place of the core's own (the engine's objects come before the core in its
// link, so the core's definitions are not pulled in; a core object that is
// pulled in for another symbol fails the link with a duplicate), so the
// engine has no second log, environment map or cloud mutex. The engine's
// constructors run inside dlopen, before the entry hands over the table:
// until then lookups find nothing and log lines are dropped.
#include "engine/EngineHost.h"

#include <cstdarg>
#include <cstdio>

#include "cloud/client/CloudGlobalMutex.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace {
constinit CloudEngineHost host{};
}  // namespace

void SetEngineHost(const CloudEngineHost& shared) { host = shared; }
const CloudEngineHost& EngineHost() { return host; }

std::mutex& GetCloudGlobalMutex() {
  // Only reached before the entry by a constructor, which runs alone.
  static constinit std::mutex beforeEntry;
  return host.cloudGlobalMutex ? *host.cloudGlobalMutex() : beforeEntry;
}

const char* GetEnv(const char* name) { return host.getEnv ? host.getEnv(name) : nullptr; }
const char* EnvMapGetenv(const char* name) { return GetEnv(name); }

bool CloudLogIsEnabled(int level) { return host.logEnabled && host.logEnabled(level); }

void CloudLogPrintf(int level, const char* format, ...) {
  if (!CloudLogIsEnabled(level)) return;
  char text[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  host.logText(level, text);
}
