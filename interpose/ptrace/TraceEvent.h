// TraceEvent: one answer of the tracer's wait, as the event loop reads it:
// a child event (exit, kill, dump, ptrace stop, stop, continue), a siginfo
// that is not a child event, or a failed wait. Plain data; any thread may
// build, convert or render one, and none of it allocates but Render.
#pragma once

#include <signal.h>
#include <stdint.h>

#include <string>

struct TraceEvent {
  // Marks a siginfo whose si_signo is not SIGCHLD.
  static constexpr uint16_t kNotChildEvent = 0x4002;

  uint16_t error = 0;   // 0 for a child event, kNotChildEvent, or the wait's errno
  uint8_t code = 0;     // si_code of a child event (CLD_*), else si_signo; 0 after a failure
  uint32_t status = 0;  // si_status (a ptrace stop: signal | event << 8), else si_code
  int pid = 0;          // si_pid; 0 after a failure

  static TraceEvent FromSiginfo(const siginfo_t& info);
  static TraceEvent FromError(int error);

  [[nodiscard]] bool IsChildEvent() const { return error == 0; }
  // Exited, killed or dumped core.
  [[nodiscard]] bool Ended() const { return error == 0 && code >= CLD_EXITED && code <= CLD_DUMPED; }
  // The siginfo the wait emulation files for the program's waits.
  [[nodiscard]] siginfo_t ToSiginfo() const;
  // For diagnostics: "{child P code C  status S}", "{not child event ...}"
  // or "{returned error E = text}".
  [[nodiscard]] std::string Render() const;
};
