// The crash reporter: turns SIGSEGV, SIGABRT and SIGFPE into a written
// report (signal and fault address, return addresses, the chain of parent
// processes, registers, memory map, limits, control groups, memory figures,
// kernel and distribution) before the process dies by SIGABRT. The report is
// written by a raw-forked child while the crashed thread waits for it; it
// goes to the file named by TAVO_DEBUG_OUTPATH, or "tavostack.<pid>.txt" in
// TAVO_DEBUG_OUTDIR, created afresh with mode 0600, else to standard error.
// Only async-signal-safe calls run in the handler. For SIGSEGV the
// reporter is the default action of the library's one SIGSEGV handler
// (libc/PointerProbe.h): it runs only for a fault that neither a probe nor
// the program's own handler takes.
#pragma once

#include <signal.h>
#include <sys/types.h>

// Installs the handlers once per process; later calls do nothing. Failures
// are reported with perror and installation goes on.
void InstallDeathHandler();

class DeathHandler {
 public:
  static void HandleSignal(int sig, siginfo_t* info, void* context);
  // Writes the ancestry line of process pid to fd; returns its parent's id
  // (0 ends the chain) or -1 when pid's /proc entry is incomplete.
  static pid_t PrintParent(pid_t pid, int fd);

  // Replaces the raw fork of the handler, so that tests can make it fail.
  static void SetForkForTesting(long (*fork)());
};
