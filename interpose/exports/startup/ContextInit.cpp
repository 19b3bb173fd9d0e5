// Builds the one interposition context while the dynamic loader runs the
// library's constructors: after the environment map (priority 200), before
// the statics' fork hooks and the per-unit initialisers (default priority).
// _exit and _Exit run the context's exit step before the real call, so a
// program leaving that way still closes its cloud files and reports once,
// and hand the static programs it still traces to a keeper; not in a vfork
// child, whose files and tracees are its parent's. The exec layer's
// registry of exported descriptors is installed before the context, and a
// docker run is relaunched once the context exists.
#include "common/EnvMap.h"
#include "common/Folders.h"
#include "interpose/context/ContextHooks.h"
#include "interpose/context/GlobalContext.h"
#include "interpose/context/TwineHooks.h"
#include "interpose/exec/ContainerRelaunch.h"
#include "interpose/exec/ExecEnvironment.h"
#include "interpose/exec/StoreRedirectedFiles.h"
#include "interpose/exec/UriArguments.h"
#include "interpose/exports/Export.h"
#include "interpose/ptrace/Keeper.h"
#include "libc/RealFunctions.h"
#include "upload/WriteCache.h"

namespace {
// The C library hands every initialiser the program's arguments.
__attribute__((constructor(205))) void InstallExecLayer(int argc, char** argv, char**) {
  InstallStoreRedirectedFiles();
  CaptureProgramArguments(argc, argv);
  // A library loaded by a relative path is found later from the directory
  // the program started in.
  const char* loaded = GetEnv("LD_PRELOAD");
  if (loaded && loaded[0] != '/') (void)StartupWorkingDirectory();
  // Started programs keep the preload even when the program hands exec an
  // environment without it (execle passes its own unchanged); the
  // program's own unsetenv of LD_PRELOAD takes this back.
  if (const char* preload = GetEnv("LD_PRELOAD")) (void)SetEnvIfLoaded("LD_PRELOAD", preload, 1);
}
__attribute__((constructor(210))) void BuildContext() {
  // Exit and exec wait for the uploads still running.
  GetContextHooks().destroyUploads = &WriteCache::Destroy;
  InstallTwineHooks();
  GetContextHooks().rewriteUriArguments = &RewriteUriArguments;
  GetContextHooks().applyViewModeFormats = &ApplyViewModeFormats;
  ConstructGlobalAlternateFS();
}
// After the context: the relaunched client is intercepted like this one.
__attribute__((constructor(211))) void RelaunchDocker(int argc, char** argv, char** envp) {
  RelaunchDockerRun(argc, argv, envp);
}
}  // namespace

TAVO_EXPORT [[noreturn]] void _exit(int status) {
  if (!vforkInProgress.load()) {
    HandTraceesToKeeper();
    RunAlternateFSExitStep();
  }
  real__exit(status);
}

TAVO_EXPORT [[noreturn]] void _Exit(int status) {
  if (!vforkInProgress.load()) {
    HandTraceesToKeeper();
    RunAlternateFSExitStep();
  }
  real__Exit(status);
}
