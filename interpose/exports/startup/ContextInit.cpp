// Builds the one interposition context while the dynamic loader runs the
// library's constructors: after the environment map (priority 200), before
// the statics' fork hooks and the per-unit initialisers (default priority).
// _exit and _Exit run the context's exit step before the real call, so a
// program leaving that way still closes its cloud files and reports once;
// not in a vfork child, whose files are its parent's. The exec layer's
// registry of exported descriptors is installed before the context.
#include "common/EnvMap.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/TwineHooks.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exec/StoreRedirectedFiles.h"
#include "interpose/exports/Export.h"
#include "libc/RealFunctions.h"
#include "upload/WriteCache.h"

namespace {
__attribute__((constructor(205))) void InstallExecLayer() {
  InstallStoreRedirectedFiles();
  // Started programs keep the preload even when the program hands exec an
  // environment without it (execle passes its own unchanged); the
  // program's own unsetenv of LD_PRELOAD takes this back.
  if (const char* preload = GetEnv("LD_PRELOAD")) (void)SetEnvIfLoaded("LD_PRELOAD", preload, 1);
}
__attribute__((constructor(210))) void BuildContext() {
  // Exit and exec wait for the uploads still running.
  GetContextHooks().destroyUploads = &WriteCache::Destroy;
  InstallTwineHooks();
  ConstructGlobalAlternateFS();
}
}  // namespace

TAVO_EXPORT [[noreturn]] void _exit(int status) {
  if (!vforkInProgress.load()) RunAlternateFSExitStep();
  real__exit(status);
}

TAVO_EXPORT [[noreturn]] void _Exit(int status) {
  if (!vforkInProgress.load()) RunAlternateFSExitStep();
  real__Exit(status);
}
