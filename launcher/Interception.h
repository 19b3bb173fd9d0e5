// How the launcher traps the program's system calls. The trap set-up
// turns every system call made outside the launcher's own address range
// into SIGSYS (syscall user dispatch, or a seccomp filter); a trapped site
// is then patched (SyscallPatch.h), so each site takes the signal once.
// Start-up only (one thread).
#pragma once

#include <linux/filter.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>

#include <array>

struct InterceptionSettings {
  bool compareMode = false;
  bool lazyPatching = false;
};
[[nodiscard]] InterceptionSettings& GetInterceptionSettings();

// Mode numbers of TAVO_UDISP and TAVO_SECCOMP: 0 off, 1 required,
// 2 crash, 3 try.
// Installs the SIGILL and SIGSYS trap actions and switches on at most one
// mechanism; ends the process when a required one is unavailable.
void SelectInterceptionMode(int udispMode, int seccompMode);

// A new thread starts without syscall user dispatch: switches it on for
// the calling thread when the process uses it.
void EnableUserDispatchOnThread();

// The launcher's own code: system calls made from here run natively.
inline constexpr uintptr_t kLauncherBase = 0x60000000;
[[nodiscard]] uintptr_t LauncherRangeStart();
[[nodiscard]] uintptr_t LauncherRangeEnd();

// The filter over struct seccomp_data: x86-64 calls from a pointer
// strictly above start and not above end, and the four time queries from
// anywhere, are allowed; everything else traps.
inline constexpr size_t kSeccompFilterLength = 17;
[[nodiscard]] std::array<sock_filter, kSeccompFilterLength> BuildSeccompFilter(uint32_t start,
                                                                               uint32_t end);
// PR_SET_NO_NEW_PRIVS, then the filter over the launcher's range.
[[nodiscard]] bool InstallSeccompFilter();
// The SIGSYS action of crash mode: names the missed site and exits 1.
void ReportUnpatchedSyscall(int sig, siginfo_t* info, void* context);
