// The classic-BPF seccomp program of a traced program: SECCOMP_RET_TRACE
// for the system calls that have handlers (or whose snippets say so),
// SECCOMP_RET_ALLOW for every other, and every call of another
// architecture (an int 0x80 call of a 32-bit program) allowed unmatched,
// since its numbers are not x86-64's. The numbers are found by a binary
// search, so a call, and the kernel's check of each number at install,
// runs a few instructions however many are traced. Building is pure;
// installing is PTraceDispatcher::InstallSeccompFilter. Any thread.
#pragma once

#include <linux/filter.h>

#include <string>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"

struct SeccompProgram {
  int error = 0;  // E2BIG when it would not fit in 255 instructions
  std::vector<sock_filter> instructions;
  bool tracesWrite = false;  // write (1) is among the traced numbers
};

// The placeholder jumps a snippet may hold (class BPF_JMP, jt = jf = 0):
// their k becomes the offset to the named target.
inline constexpr int kBpfToTrap = -254;
inline constexpr int kBpfToAllow = -253;
inline constexpr int kBpfToNextSnippet = -252;
inline constexpr int kBpfToAfterKey = -251;

inline constexpr unsigned kBpfMaxInstructions = 255;

[[nodiscard]] SeccompProgram BuildSeccompProgram(const PTraceDispatcher::SnippetMap& snippets,
                                                 const PTraceDispatcher::SysCallMap& sysCalls,
                                                 bool includeReadWrite);
// The same from the traced numbers alone (each may be listed more than
// once): for a filter built where no dispatcher holds the handlers.
[[nodiscard]] SeccompProgram BuildSeccompProgramForNumbers(
    const PTraceDispatcher::SnippetMap& snippets, const std::vector<int>& numbers,
    bool includeReadWrite);

// Installs program over this thread's filters (no new privileges first,
// which a filter needs without CAP_SYS_ADMIN); 0 or the errno.
[[nodiscard]] int LoadSeccompProgram(const std::vector<sock_filter>& program);

// "{ {code, jt, jf, k} ... }" with the code in hexadecimal, for diagnostics.
[[nodiscard]] std::string RenderBpf(const std::vector<sock_filter>& program);
