// Builds the one interposition context while the dynamic loader runs the
// library's constructors: after the environment map (priority 200), before
// the statics' fork hooks and the per-unit initialisers (default priority).
// _exit and _Exit run the context's exit step before the real call, so a
// program leaving that way still closes its cloud files and reports once.
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "upload/WriteCache.h"

namespace {
__attribute__((constructor(210))) void BuildContext() {
  // Exit and exec wait for the uploads still running.
  GetContextHooks().destroyUploads = &WriteCache::Destroy;
  ConstructGlobalAlternateFS();
}
}  // namespace

TAVO_EXPORT [[noreturn]] void _exit(int status) {
  RunAlternateFSExitStep();
  real__exit(status);
}

TAVO_EXPORT [[noreturn]] void _Exit(int status) {
  RunAlternateFSExitStep();
  real__Exit(status);
}
