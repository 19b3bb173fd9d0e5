#include "launcher/SyscallTrap.h"

#include <errno.h>
#include <stddef.h>
#include <linux/audit.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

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
[[gnu::used]] void LauncherHoldSignalsToReturn();
[[gnu::used]] uintptr_t LauncherMoveTrapFrame(uintptr_t frame, siginfo_t* info, ucontext_t* context,
                                              TrapContextRecord* record);
}

// The entries. FS is switched before any C code runs. The kernel's frame
// (the return address to the restorer, the context, the siginfo and the
// FPU state) is then moved onto the thread's trap stack, and the call is
// handled there: a signal of the program arriving meanwhile goes to the
// top of the program's signal stack, where the kernel put the frame (the
// thread is no longer on that stack), and would have overwritten it. The
// kernel's sigreturn puts back every register from the moved frame, so
// nothing is kept on the way in.
// LauncherOwnRecord and LauncherSetFsBase are TrapContext.cpp's.
#define TAVO_TRAP_ENTRY(name, target)                                          \
  "  .globl " #name "\n"                                                       \
  "  .type " #name ", @function\n" #name ":\n"                                 \
  "  mov %rdi, %r12\n  mov %rsi, %r13\n  mov %rdx, %r14\n  sub $8, %rsp\n"    \
  "  call LauncherReadFsBase\n  mov %rax, %rbx\n"                             \
  "  call LauncherOwnRecord\n  mov %rax, %r15\n"                              \
  "  test %r15, %r15\n  jz LauncherTrapWithoutRecord\n"                       \
  "  cmp 16(%r15), %rbx\n  je 1f\n  mov %rbx, 24(%r15)\n1:\n"                 \
  "  mov 16(%r15), %rsi\n  call LauncherSetFsBase\n"                          \
  "  lea 8(%rsp), %rdi\n  mov %r13, %rsi\n  mov %r14, %rdx\n"                 \
  "  mov %r15, %rcx\n  call LauncherMoveTrapFrame\n"                          \
  "  lea 8(%rsp), %rcx\n  mov %rax, %rsp\n  sub %rcx, %rax\n"                 \
  "  add %rax, %r13\n  add %rax, %r14\n"                                      \
  "  sub $8, %rsp\n"                                                           \
  "  mov %r12, %rdi\n  mov %r13, %rsi\n  mov %r14, %rdx\n  mov %r15, %rcx\n" \
  "  call " #target "\n  call LauncherHoldSignalsToReturn\n"                  \
  "  add $8, %rsp\n  addq $0x800000, 8(%r15)\n"                               \
  "  mov %rbx, %rsi\n  call LauncherSetFsBase\n"                              \
  "  ret\n"                                                                    \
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
constexpr uint64_t kSynchronousSignalBits = (1ull << (SIGILL - 1)) | (1ull << (SIGTRAP - 1)) |
                                            (1ull << (SIGBUS - 1)) | (1ull << (SIGFPE - 1)) |
                                            (1ull << (SIGSEGV - 1)) | (1ull << (SIGSYS - 1));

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

uintptr_t LauncherMoveTrapFrame(uintptr_t frame, siginfo_t* info, ucontext_t* context,
                                TrapContextRecord* record) {
  uintptr_t end = reinterpret_cast<uintptr_t>(info) + sizeof *info;
  auto fpu = reinterpret_cast<uintptr_t>(context->uc_mcontext.fpregs);
  // The FPU state lies above the siginfo.
  if (fpu) end = std::max<uintptr_t>(end, fpu + SavedVectorStateSize(reinterpret_cast<const void*>(fpu)));
  const uintptr_t size = end - frame;
  // The level is taken before anything is written to it. A handler run
  // before that ends before this call goes on (signals nest), so it may
  // use the level; one run later, once the thread is off the signal
  // stack, must find it in use.
  const uintptr_t top = reinterpret_cast<uintptr_t>(record->trapStack);
  record->trapStack = reinterpret_cast<void*>(top - kTrapStackLevel);
  CheckNesting(*record);
  // The same place within 64 bytes as the original, which XRSTOR needs of
  // the FPU state, just below the level's top.
  uintptr_t moved = ((top - size) & ~uintptr_t{63}) + (frame & 63);
  if (moved + size > top) moved -= 64;
  memcpy(reinterpret_cast<void*>(moved), reinterpret_cast<const void*>(frame), size);
  if (fpu) {
    auto* copy = reinterpret_cast<ucontext_t*>(reinterpret_cast<uintptr_t>(context) + moved - frame);
    copy->uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(fpu + moved - frame);
  }
  // A call of one of the program's handlers, on its signal stack: a
  // signal arriving while the call is handled off that stack would go to
  // its top, over the handler's own frame. The program's other signals
  // wait until the call returns.
  const stack_t& alternate = context->uc_stack;
  const auto programStack = static_cast<uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
  const auto alternateBase = reinterpret_cast<uintptr_t>(alternate.ss_sp);
  if (!(alternate.ss_flags & SS_DISABLE) && programStack > alternateBase &&
      programStack <= alternateBase + alternate.ss_size)
    LauncherHoldSignalsToReturn();
  return moved;
}

// From here to the sigreturn, which puts the program's mask back, no
// signal of the program comes (faults still do): the trap-stack level is
// given back before the sigreturn reads the moved frame, and a call of a
// handler run in between would move its own frame over it.
void LauncherHoldSignalsToReturn() {
  uint64_t blocked = ~kSynchronousSignalBits;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &blocked, nullptr, sizeof blocked);
}

void LauncherRunSyscallTrap(int sig, siginfo_t* info, void* context, TrapContextRecord* record) {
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
