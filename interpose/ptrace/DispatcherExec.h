// The exec of a launched child, run in the child: decides whether the new
// program runs traced, tells the waiting tracer over the dispatcher's
// TriggerPipe (start message, tracing message, and a failure message for
// each exec that fails), asks for tracing, installs the seccomp filter and
// execs. Runs in a single-threaded child between fork and exec.
#pragma once

#include <stdint.h>

class PTraceDispatcher;

// ExecKind: low byte 0x11; bits 8..15 name the exec function (0 execv,
// 1 execvp, 2 execve, 3 execvpe, 6 fexecve, 16 and 18 the execve system
// call, 20..26 execveat).
inline constexpr uint32_t kExecKindExecve = 0x211;
inline constexpr uint32_t kExecKindExecvpe = 0x311;
inline constexpr uint32_t kExecKindFexecve = 0x611;
inline constexpr uint32_t kExecKindSysExecve = 0x1011;
inline constexpr uint32_t kExecKindReport = 0x1000000;

// AndListen flags.
inline constexpr uint32_t kListenOnlyUnservable = 0x02;
inline constexpr uint32_t kListenSeccomp = 0x04;
inline constexpr uint32_t kListenSkipSeccomp = 0x08;
inline constexpr uint32_t kListenOnCaller = 0x10;

// Returns only when the exec failed: the negated errno. A program to trace
// in a process that no tracer waits for runs in a traced child forked on a
// listener thread, and this process ends as that child ends (MirrorChild).
int DispatcherExec(PTraceDispatcher* dispatcher, uint32_t kind, int fd, const char* path,
                   char* const* argv, char* const* envp, uint32_t andListen);

using ForkFunction = int (*)(void*);
using RegistrationFunction = void (*)(PTraceDispatcher*);

// Forks (on a listener thread when andListen is not 0, with a new
// dispatcher when none is given) and runs DispatcherExec in the child,
// which exits with errno when its exec fails. The pid, or -errno.
int ForkAndExec(int* pid, uint32_t kind, ForkFunction forkFn, const char* path, int fd,
                char* const* argv, char* const* envp, uint32_t andListen,
                PTraceDispatcher* dispatcher, RegistrationFunction registration);

// Waits for pid through the wait emulation and ends this process as it
// ended: its exit code; its fatal signal (default action, unblocked); 246
// when the wait failed; 253 for any other end or a signal that did not
// kill.
[[noreturn]] void MirrorChild(int pid);
