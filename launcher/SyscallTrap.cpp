#include "launcher/SyscallTrap.h"

#include <errno.h>
#include <stddef.h>
#include <linux/audit.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "launcher/Interception.h"
#include "launcher/SyscallPatch.h"
#include "launcher/SyscallSlots.h"
#include "launcher/TrapContext.h"

extern "C" {
void LauncherNativeResume();
void LauncherSigreturnInstruction();
void LauncherCallProgramAction(uint64_t handler, int siginfoForm, int sig, siginfo_t* info,
                               void* context);
[[gnu::used]] void LauncherRunSyscallTrap(int sig, siginfo_t* info, void* context,
                                          TrapContextRecord* record);
[[gnu::used]] void LauncherRunIllegalTrap(int sig, siginfo_t* info, void* context,
                                          TrapContextRecord* record);
}

// The entries. FS is switched before any C code runs.
// LauncherOwnRecord and LauncherSetFsBase are TrapContext.cpp's.
#define TAVO_TRAP_ENTRY(name, target)                                          \
  "  .globl " #name "\n"                                                       \
  "  .type " #name ", @function\n" #name ":\n"                                 \
  "  push %rbx\n  push %rbp\n  push %r12\n  push %r13\n  push %r14\n"         \
  "  push %r15\n  sub $8, %rsp\n"                                             \
  "  mov %rdi, %r12\n  mov %rsi, %r13\n  mov %rdx, %r14\n"                    \
  "  call LauncherReadFsBase\n  mov %rax, %rbx\n"                             \
  "  call LauncherOwnRecord\n  mov %rax, %r15\n"                              \
  "  test %r15, %r15\n  jz LauncherTrapWithoutRecord\n"                       \
  "  cmp 16(%r15), %rbx\n  je 1f\n  mov %rbx, 24(%r15)\n1:\n"                 \
  "  mov 16(%r15), %rsi\n  call LauncherSetFsBase\n"                          \
  "  mov %rsp, %rbp\n  mov 8(%r15), %rsp\n"                                   \
  "  subq $0x800000, 8(%r15)\n"                                               \
  "  mov %r12, %rdi\n  mov %r13, %rsi\n  mov %r14, %rdx\n  mov %r15, %rcx\n" \
  "  call " #target "\n"                                                       \
  "  addq $0x800000, 8(%r15)\n  mov %rbp, %rsp\n"                             \
  "  mov %rbx, %rsi\n  call LauncherSetFsBase\n"                              \
  "  add $8, %rsp\n  pop %r15\n  pop %r14\n  pop %r13\n  pop %r12\n"          \
  "  pop %rbp\n  pop %rbx\n  ret\n"                                           \
  "  .size " #name ", .-" #name "\n"

asm(R"(
  .section .text.tavo_trap, "ax", @progbits
# %rax = the current FS base; clobbers %rcx, %rdi, %rsi, %r11.
  .globl LauncherReadFsBase
  .type LauncherReadFsBase, @function
LauncherReadFsBase:
  sub $8, %rsp
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 1f
  rdfsbase %rax
  jmp 2f
1:
  mov $158, %eax
  mov $0x1003, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %rax
2:
  add $8, %rsp
  ret
  .size LauncherReadFsBase, .-LauncherReadFsBase

# A thread without its own record is one of the launcher's own (a library
# it loaded at run time makes the call, outside its range): FS is already
# the launcher's, and the call runs natively, as ResumeNatively does it.
# %r14 = the context; its saved rsp is at 160, rip at 168.
  .type LauncherTrapWithoutRecord, @function
LauncherTrapWithoutRecord:
  mov 160(%r14), %rax
  sub $136, %rax
  mov 168(%r14), %rcx
  mov %rcx, (%rax)
  mov %rax, 160(%r14)
  lea LauncherNativeResume(%rip), %rcx
  mov %rcx, 168(%r14)
  add $8, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbp
  pop %rbx
  ret
  .size LauncherTrapWithoutRecord, .-LauncherTrapWithoutRecord

# The program's registers are back; the continuation lies at (%rsp), below
# the red zone the call kept.
  .globl LauncherNativeResume
  .type LauncherNativeResume, @function
LauncherNativeResume:
  syscall
  mov (%rsp), %r11
  lea 136(%rsp), %rsp
  jmp *%r11
  .size LauncherNativeResume, .-LauncherNativeResume

# The program's rt_sigreturn, made here with its registers and stack.
  .globl LauncherSigreturnInstruction
  .type LauncherSigreturnInstruction, @function
LauncherSigreturnInstruction:
  syscall
  hlt
  .size LauncherSigreturnInstruction, .-LauncherSigreturnInstruction
)"
TAVO_TRAP_ENTRY(LauncherSyscallTrapEntry, LauncherRunSyscallTrap)
TAVO_TRAP_ENTRY(LauncherIllegalTrapEntry, LauncherRunIllegalTrap)
R"(
  .text
)");

static_assert(offsetof(ucontext_t, uc_mcontext.gregs) + REG_RSP * 8 == 160);
static_assert(offsetof(ucontext_t, uc_mcontext.gregs) + REG_RIP * 8 == 168);

namespace {

// Below the 128-byte red zone that the program's code may still use.
constexpr uintptr_t kBelowRedZone = 136;
constexpr long kSigreturn = 15;
constexpr long kClone = 56;
constexpr long kX32Bit = 0x40000000;
constexpr int kSysSeccomp = 1;
constexpr int kSysUserDispatch = 2;

KernelSigaction g_programIllegal;
KernelSigaction g_programBadSyscall;

void FailWith(const char* text) {
  ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
  _exit(1);
}

// The program's own action for a trap signal that is no trapped system
// call: its handler on its thread pointer, or what the kernel would do.
void ChainToProgram(int sig, siginfo_t* info, void* context) {
  const KernelSigaction& action = *ProgramTrapAction(sig);
  if (action.handler == reinterpret_cast<uint64_t>(SIG_IGN)) return;
  if (action.handler == reinterpret_cast<uint64_t>(SIG_DFL)) {
    int saved = errno;
    signal(sig, SIG_DFL);
    raise(sig);
    errno = saved;
    return;
  }
  LauncherCallProgramAction(action.handler, (action.flags & SA_SIGINFO) != 0, sig, info, context);
}

// Answers the call whose registers the context holds, resuming after it.
void ServeTrappedCall(ucontext_t& uc, TrapContextRecord& record, long number) {
  greg_t* regs = uc.uc_mcontext.gregs;
  if (number == kSigreturn) {
    regs[REG_RIP] = reinterpret_cast<greg_t>(LauncherSigreturnInstruction);
    return;
  }
  SyscallSlot slot = FindSyscallSlot(number);
  if (!slot) {
    ResumeNatively(uc);
    return;
  }
  TrapCall call{&uc, &record};
  regs[REG_RAX] = slot(regs[REG_RDI], regs[REG_RSI], regs[REG_RDX], regs[REG_R10], regs[REG_R8],
                       regs[REG_R9], call);
}

void CheckNesting(const TrapContextRecord& record) {
  if (reinterpret_cast<uint64_t>(record.trapStack) < record.trapStackLimit)
    FailWith("TAVO: more than four nested system-call traps on one thread\n");
}

}  // namespace

KernelSigaction* ProgramTrapAction(int sig) {
  if (sig == SIGILL) return &g_programIllegal;
  if (sig == SIGSYS) return &g_programBadSyscall;
  return nullptr;
}

void ResumeNatively(ucontext_t& context) {
  greg_t* regs = context.uc_mcontext.gregs;
  auto keepContinuation = [&](greg_t& stack) {
    stack -= static_cast<greg_t>(kBelowRedZone);
    *reinterpret_cast<uint64_t*>(stack) = static_cast<uint64_t>(regs[REG_RIP]);
  };
  keepContinuation(regs[REG_RSP]);
  // A new thread starts on its own stack, at the same continuation.
  if (regs[REG_RAX] == kClone && regs[REG_RSI] != 0) keepContinuation(regs[REG_RSI]);
  regs[REG_RIP] = reinterpret_cast<greg_t>(LauncherNativeResume);
}

void LauncherRunSyscallTrap(int sig, siginfo_t* info, void* context, TrapContextRecord* record) {
  CheckNesting(*record);
  auto& uc = *static_cast<ucontext_t*>(context);
  greg_t* regs = uc.uc_mcontext.gregs;
  if (info->si_code != kSysSeccomp && info->si_code != kSysUserDispatch) {
    ChainToProgram(sig, info, context);
    return;
  }
  long number = regs[REG_RAX];
  // Another architecture's or the x32 numbering: not calls the table
  // knows, and never run for the program.
  if (info->si_arch != AUDIT_ARCH_X86_64 || (number & kX32Bit)) {
    regs[REG_RAX] = -ENOSYS;
    return;
  }
  int savedErrno = errno;
  LazyPatchSite(reinterpret_cast<uintptr_t>(info->si_call_addr) - 2, number);
  errno = savedErrno;
  ServeTrappedCall(uc, *record, number);
}

void LauncherRunIllegalTrap(int sig, siginfo_t* info, void* context, TrapContextRecord* record) {
  CheckNesting(*record);
  auto& uc = *static_cast<ucontext_t*>(context);
  greg_t* regs = uc.uc_mcontext.gregs;
  const auto at = static_cast<uintptr_t>(regs[REG_RIP]);
  // A byte of a site being patched: the moved instruction's copy in its
  // stub, or the syscall itself, served here and resumed after it.
  if (uintptr_t copy = ResolveIllegalSite(at)) {
    regs[REG_RIP] = static_cast<greg_t>(copy);
    return;
  }
  // si_code above 0: the processor's fault, not a signal someone sent.
  if (info->si_code > 0 && IsPatchedSite(at)) {
    regs[REG_RIP] = static_cast<greg_t>(at + 2);
    ServeTrappedCall(uc, *record, regs[REG_RAX]);
    return;
  }
  ChainToProgram(sig, info, context);
}
