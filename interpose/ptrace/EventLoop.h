// The restart step of the tracer's event loop (PTraceDispatcher::Listen):
// how a stopped tracee goes on. With a seccomp filter it runs to its next
// filtered call (PTRACE_CONT), or to the exit of the call whose result a
// handler waits for (PTRACE_SYSCALL); without one it stops at every
// system call. Only the tracer thread of the tracee's tree calls it.
#pragma once

#include <stdint.h>

class PTraceDispatcher;

// Sets the tracee's options and restarts it with signal; nothing for pid
// -1. A refused request is not retried: the next wait shows what follows.
void ResumeTracee(PTraceDispatcher* dispatcher, int pid, int signal);

// Restarts made without a filter since the process started (diagnostic).
[[nodiscard]] uint64_t RestartsWithoutFilter();
