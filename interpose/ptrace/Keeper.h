// The keeper: a tracer thread's tracees must not outlive it untraced (a
// traced call with no tracer fails with ENOSYS), so a process that ends
// while its tracer threads still trace hands their tracees to a process
// it forks for the purpose. Each tracer, asked, stops its tracees in a
// group stop and lets them go stopped; the keeper, a fork taken after
// that, seizes them, continues them and traces them to their end with the
// same handlers, then ends without running any exit step.
// RegisterTracingLoop and its pair are for the tracer threads;
// HandTraceesToKeeper for the thread that ends the process. Not for
// signal handlers; a fork child starts with no loop registered.
#pragma once

class PTraceDispatcher;

// Listen's loop announces itself for its whole run.
void RegisterTracingLoop(PTraceDispatcher* dispatcher, int root);
void UnregisterTracingLoop(PTraceDispatcher* dispatcher);

// On the tracer, once it has let its tracees go (the dispatcher's state is
// kHandedOver): waits until the ending thread has forked the keeper, which
// takes a copy of this dispatcher.
void AwaitKeeperForked(PTraceDispatcher* dispatcher);

// Hands every registered loop's tracees to one keeper, waiting up to a
// few seconds for the tracers; nothing when no loop runs. A call while
// another runs returns at once. Registered with atexit by the first loop;
// exits that skip atexit, and execs, call it themselves (after an exec
// that failed, the keeper goes on tracing what it took).
void HandTraceesToKeeper();
