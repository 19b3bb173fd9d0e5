// preload's environment exports: the program's calls reach the C library
// and are mirrored into the environment map; the library's own objects
// and its shared dependencies see only the map (common/EnvMapExports.h).
#include "common/CrashReporter.h"
#include "common/EnvMap.h"
#include "common/EnvMapExportEntries.h"
#include "common/OptionHooks.h"
#include "common/OptionsEnvHooks.h"

namespace {
// Load the map before the interposition context and anything else of the
// library reads a variable, and before its fork handlers would register
// behind the context's; the resolver bootstrap may load it earlier still.
__attribute__((constructor(200))) void LoadEnvMap() {
  // The "stacktrace" debug option installs the crash reporter.
  GetOptionHooks().installCrashReporter = InstallDeathHandler;
  (void)GetEnvMap();
  InstallOptionsEnvHooks();
}
}  // namespace
