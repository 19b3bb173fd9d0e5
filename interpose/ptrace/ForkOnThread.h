// A fork made on a listener thread of the wait emulation, so that this
// thread is the child's parent and, once the child asks for tracing, its
// tracer; the child continues as the calling thread, returning 0 on the
// caller's stack with the caller's thread-local state and signal mask.
// The caller blocks until the fork is done. Not for signal handlers.
#pragma once

#include <stdint.h>

class PTraceDispatcher;

struct ForkOutcome {
  int pid;    // the child's pid in the parent, 0 in the child, -1 on failure
  int error;  // the fork's errno on failure, else 0
};

using ForkFunction = int (*)(void*);
using RegistrationFunction = void (*)(PTraceDispatcher*);

// dispatcher null: a new one. childDispatcher, when given, receives the
// dispatcher in the child. registration runs on the dispatcher before the
// fork. The listener thread then reads the child's start messages and
// destroys the dispatcher when tracing of that child ends.
[[nodiscard]] ForkOutcome ForkOnThread(uint32_t andListen, ForkFunction forkFn,
                                       PTraceDispatcher* dispatcher,
                                       PTraceDispatcher** childDispatcher,
                                       RegistrationFunction registration);
