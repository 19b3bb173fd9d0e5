// The fork/kill handlers that keep a traced tree followed: a new process
// or thread gets its parent's handlers and is made known to the wait
// emulation and the ThreadGroupTable; an exec into a program that takes
// the preload drops the process's handlers; a task's end drops its own
// and counts it off. Registered for the root (kRootPid) before tracing
// starts; they run on the tracer thread.
#pragma once

class PTraceDispatcher;

// Kind 17 and 19 (a launch starts / is abandoned), 1-3 (fork, vfork,
// clone), 4 (exec), 6, 33-35 and 5 (exit, exited, killed, dumped, vfork
// done), in that order.
void RegisterForkKillHandlers(PTraceDispatcher* dispatcher);

// The fork/kill kinds that the launch itself reports.
inline constexpr int kKindLaunchStarts = 17;
inline constexpr int kKindLaunchAbandoned = 19;
