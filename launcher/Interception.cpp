#include "launcher/Interception.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/EnvMap.h"
#include "launcher/SyscallTrap.h"

// The end of the launcher's loaded image (its last writable segment).
extern "C" char _end[];

namespace {

constexpr int kModeOff = 0;
constexpr int kModeRequired = 1;
constexpr int kModeCrash = 2;
constexpr int kModeTry = 3;

constexpr int kSetSyscallUserDispatch = 59;
constexpr unsigned long kDispatchOn = 1;
constexpr uint32_t kX32SyscallBit = 0x40000000;

// Read by the kernel on every system call outside the launcher's range:
// 1 means "trap".
volatile unsigned char g_dispatchSelector = 1;
bool g_userDispatchOn = false;

bool SwitchOnUserDispatch() {
  return prctl(kSetSyscallUserDispatch, kDispatchOn, LauncherRangeStart(),
               LauncherRangeEnd() - LauncherRangeStart(), &g_dispatchSelector) == 0;
}

// Raw system calls: errno (thread-local) is never touched.
[[noreturn]] void RawWriteAndExit(const char* text, size_t length) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(SYS_write), "D"(STDERR_FILENO), "S"(text), "d"(length)
               : "rcx", "r11", "memory");
  asm volatile("syscall" : : "a"(SYS_exit_group), "D"(1) : "rcx", "r11", "memory");
  __builtin_unreachable();
}

void WriteAndExit(const char* text) { RawWriteAndExit(text, strlen(text)); }

void InstallTrapAction(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER;
  (void)sigaction(sig, &action, nullptr);
}

}  // namespace

InterceptionSettings& GetInterceptionSettings() {
  static InterceptionSettings settings;
  return settings;
}

uintptr_t LauncherRangeStart() { return kLauncherBase; }
uintptr_t LauncherRangeEnd() { return reinterpret_cast<uintptr_t>(_end); }

std::array<sock_filter, kSeccompFilterLength> BuildSeccompFilter(uint32_t start, uint32_t end) {
  using F = sock_filter;
  auto stmt = [](uint16_t code, uint32_t k) { return F{code, 0, 0, k}; };
  auto jump = [](uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) { return F{code, jt, jf, k}; };
  constexpr uint16_t kLoad = BPF_LD | BPF_W | BPF_ABS;
  constexpr uint16_t kJeq = BPF_JMP | BPF_JEQ | BPF_K;
  constexpr uint16_t kJgt = BPF_JMP | BPF_JGT | BPF_K;
  constexpr uint16_t kJset = BPF_JMP | BPF_JSET | BPF_K;
  constexpr uint16_t kRet = BPF_RET | BPF_K;
  // Another architecture (int 0x80) or the x32 numbering would be read
  // with the wrong numbers, and a time query's number there is some other
  // call: those always trap, even from the launcher.
  return {{
      stmt(kLoad, 4),                        // 0: architecture
      jump(kJeq, AUDIT_ARCH_X86_64, 0, 13),  // 1: else trap
      stmt(kLoad, 0),                        // 2: number
      jump(kJset, kX32SyscallBit, 11, 0),    // 3: x32: trap
      stmt(kLoad, 12),                       // 4: high half of the pointer
      jump(kJeq, 0, 0, 4),                   // 5: above 4 GiB: to 10
      stmt(kLoad, 8),                        // 6: low half
      jump(kJgt, start, 0, 2),               // 7: not above the start: to 10
      jump(kJgt, end, 1, 0),                 // 8: above the end: to 10
      stmt(kRet, SECCOMP_RET_ALLOW),         // 9: the launcher's own calls
      stmt(kLoad, 0),                        // 10: number
      jump(kJeq, 228, 4, 0),                 // 11: clock_gettime
      jump(kJeq, 309, 3, 0),                 // 12: getcpu
      jump(kJeq, 96, 2, 0),                  // 13: gettimeofday
      jump(kJeq, 201, 1, 0),                 // 14: time
      stmt(kRet, SECCOMP_RET_TRAP),          // 15
      stmt(kRet, SECCOMP_RET_ALLOW),         // 16: the time queries
  }};
}

bool InstallSeccompFilter() {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  auto filter = BuildSeccompFilter(static_cast<uint32_t>(LauncherRangeStart()),
                                   static_cast<uint32_t>(LauncherRangeEnd()));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

// Runs on the program's thread pointer: no C library call that touches
// thread-local state (snprintf does) may run here.
void ReportUnpatchedSyscall(int, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  char line[256] =
      "TAVO: Unpatched syscall spotted during execution while lazycheck is enabled!\n"
      "Unpatched syscall at 0x";
  size_t length = strlen(line);
  auto site = reinterpret_cast<uintptr_t>(info->si_call_addr) - 2;
  char digits[32];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[site & 15];
    site >>= 4;
  } while (site);
  while (count) line[length++] = digits[--count];
  memcpy(line + length, " num ", 5);
  length += 5;
  long number = static_cast<long>(static_cast<int>(uc->uc_mcontext.gregs[REG_RAX]));
  if (number < 0) {
    line[length++] = '-';
    number = -number;
  }
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number);
  while (count) line[length++] = digits[--count];
  line[length++] = '\n';
  RawWriteAndExit(line, length);
}

void SelectInterceptionMode(int udispMode, int seccompMode) {
  InterceptionSettings& settings = GetInterceptionSettings();
  InstallTrapAction(SIGILL, LauncherIllegalTrapEntry);
  InstallTrapAction(SIGSYS,
                    seccompMode == kModeCrash ? ReportUnpatchedSyscall : LauncherSyscallTrapEntry);

  if (udispMode != kModeOff && seccompMode != kModeRequired && seccompMode != kModeCrash) {
    if (SwitchOnUserDispatch()) {
      g_userDispatchOn = true;
      settings.lazyPatching = seccompMode != kModeCrash;
      return;
    }
    if (udispMode == kModeRequired) WriteAndExit("TAVO: Udisp required but unavailable");
  }
  if (seccompMode == kModeOff) return;
  if (!InstallSeccompFilter()) {
    if (seccompMode == kModeRequired || seccompMode == kModeCrash)
      WriteAndExit("TAVO: Seccomp required but unavailable");
    return;
  }
  // Every program this process starts must run under the launcher too: the
  // filter stays in force across exec.
  (void)SetEnvIfLoaded("TAVO_PATCH_ALL", "1", 1);
  settings.lazyPatching = seccompMode != kModeCrash;
}

void EnableUserDispatchOnThread() {
  if (g_userDispatchOn) (void)SwitchOnUserDispatch();
}

