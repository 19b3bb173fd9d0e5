// The process's id without a system call on the hot path: the first call of
// each thread asks the kernel and keeps the answer in a thread-local. The
// cache is emptied wherever a new process starts on this thread's memory: a
// fork child (before any other fork child handler of the core runs), both
// sides of a vfork (the child runs on its parent thread's thread-locals, so
// it finds them empty and the parent empties them again when it resumes),
// and clones that make a process. Safe on any thread, in signal handlers and
// in vfork children; nothing allocates. One cache per process: the cloud
// engine reaches preload's.
#pragma once

namespace tavo::real {

[[nodiscard]] int CurrentProcessId();

// The next CurrentProcessId of this thread asks the kernel.
void ForgetProcessId();

// Before a clone with these flags (CLONE_*). A child that shares this
// memory but not by waiting on this thread's thread-locals (it runs beside
// the parent, or on thread-locals of the program's making) turns the cache
// off for good. After a CLONE_VFORK child the parent calls ForgetProcessId.
void PrepareProcessIdForClone(int flags);

}  // namespace tavo::real
