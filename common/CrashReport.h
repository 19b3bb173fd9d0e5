// Writing one crash report (the body of the crash reporter's handler, after
// the fork). Async-signal-safe; uses only the caller's work area.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

enum class ReportEnd {
  kWritten,      // the whole report went out
  kWriteFailed,  // a report text could not be written
  kGaveUp,       // too few frames, or no program path or working directory
};

struct CrashContext {
  int sig;
  const siginfo_t* info;
  const void* ucontext;
  pid_t crashedPid;
  bool forkFailed;
  const char* path;  // report file, or null for standard error
  void** frames;     // return addresses captured in the handler itself
  int frameCount;
  char* work;        // scratch area of workSize bytes
  size_t workSize;
};

// Return addresses captured: 16 beyond the handler's own two.
inline constexpr int kCrashFrames = 18;

[[nodiscard]] ReportEnd WriteCrashReport(const CrashContext& crash);

// Ends the calling process by sig with its default action.
[[noreturn]] void DieBySignal(int sig);

// Raw system calls: after a raw fork the C library's cached thread data is
// the parent's, so the writer asks the kernel directly.
pid_t RawGetPid();
