// Builds the one interposition context while the dynamic loader runs the
// library's constructors: after the environment map (priority 200), before
// the statics' fork hooks and the per-unit initialisers (default priority).
// _exit and _Exit run the context's exit step before the real call, so a
// program leaving that way still closes its cloud files and reports once.
#include <sys/syscall.h>

#include "interpose/context/GlobalContext.h"
#include "interpose/runtime/RealFunctions.h"

namespace {
__attribute__((constructor(210))) void BuildContext() { ConstructGlobalAlternateFS(); }

// The process ends by the system call itself: inside preload the name
// _exit is this file's own export.
[[noreturn]] void ExitGroup(int status) {
  for (;;) (void)real_syscall(SYS_exit_group, status);
}
}  // namespace

extern "C" __attribute__((visibility("default"), noreturn)) void _exit(int status) {
  RunAlternateFSExitStep();
  ExitGroup(status);
}

extern "C" __attribute__((visibility("default"), noreturn)) void _Exit(int status) {
  RunAlternateFSExitStep();
  ExitGroup(status);
}
