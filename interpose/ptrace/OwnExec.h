// The exec that starts a traced program, made from one system-call site of
// our own so that the seccomp filter can let exactly that call through.
// The child installs the filter before its exec, when no tracer has yet
// been able to ask for seccomp stops: a traced call then fails with
// ENOSYS, and the exec calls are among the traced ones. After the exec the
// site's address names nothing in the new program. Runs in the
// single-threaded child between fork and exec; no allocation.
#pragma once

#include <stdint.h>

#include <utility>

#include "interpose/ptrace/PTraceDispatcher.h"

// execve(path, argv, envp), or -1 with errno.
int OwnExecve(const char* path, char* const* argv, char* const* envp);
// execveat(fd, path, argv, envp, flags), or -1 with errno.
int OwnExecveat(int fd, const char* path, char* const* argv, char* const* envp, int flags);

// The filter snippets, under execve and execveat, that let the call
// through when it comes from this site and trace it otherwise.
[[nodiscard]] PTraceDispatcher::SnippetMap OwnExecSnippets();

// Adds those snippets to the dispatcher's filter. False once the
// dispatcher is listening.
inline bool AllowOwnExec(PTraceDispatcher* dispatcher) {
  for (auto& [number, list] : OwnExecSnippets()) {
    for (auto& snippet : list) {
      if (!dispatcher->AddSeccompSnippet(number, std::move(snippet))) return false;
    }
  }
  return true;
}
