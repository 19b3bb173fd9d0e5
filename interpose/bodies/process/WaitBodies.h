// The wait family while static programs are traced: a traced child's real
// parent is a tracer thread of this process, and an event thread takes
// every child event out of the kernel, so every wait of the program
// (system() included) is answered by the wait emulation instead. Any
// thread; the bodies block in the emulation, not in the kernel.
#pragma once

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

// The C library's status word for a filled siginfo: exited si_status << 8,
// killed si_status (| 0x80 dumped), stopped or trapped si_status << 8 |
// 0x7f, continued 0xffff, anything else 0.
[[nodiscard]] int WaitStatusWord(const siginfo_t& info);

pid_t WaitBody(int* status);
pid_t WaitpidBody(pid_t pid, int* status, int options);
// The emulation keeps no resource usage: a given record is zero-filled, so
// the caller never reads stale or uninitialised figures.
pid_t Wait3Body(int* status, int options, struct rusage* usage);
pid_t Wait4Body(pid_t pid, int* status, int options, struct rusage* usage);
int WaitidBody(idtype_t idtype, id_t id, siginfo_t* info, int options);
// system(): /bin/sh -c command, waited for through the emulation (the C
// library's own system() waits with an internal waitpid that the event
// thread would rob). The C library's conventions: a null command asks
// whether a shell exists; SIGINT and SIGQUIT are ignored and SIGCHLD
// blocked while the shell runs.
int SystemBody(const char* command);
// popen() and pclose() for the same reason: the shell is started through
// the exported posix_spawn and waited for through the emulation. A stream
// that popen did not give goes to the C library's pclose.
FILE* PopenBody(const char* command, const char* type);
int PcloseBody(FILE* stream);
