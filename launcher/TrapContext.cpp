#include "launcher/TrapContext.h"

#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libc/PointerProbe.h"

extern "C" {
// Read by the assembly entry: non-zero when FSGSBASE may be used.
[[gnu::used]] unsigned char LauncherHasFsgsbase = 0;
void LauncherSegvEntry(int sig, siginfo_t* info, void* context);
// A ProgramSegvCaller: both forms of action take the signal number first,
// and the one-argument form ignores the other two.
void LauncherCallProgramAction(uint64_t handler, int siginfoForm, int sig, siginfo_t* info,
                               void* context);
// What the entry calls once FS is the launcher's.
[[gnu::used]] void LauncherRunSegvHandler(int sig, siginfo_t* info, void* context) {
  EngineSegvHandler(sig, info, context);
}
[[noreturn]] void LauncherStartProgram(uintptr_t entry, void* stack);
}



// The SIGSEGV entry: saves the current FS base, loads the launcher's from
// the thread's record (GS base; no record: FS is left alone), calls the
// handler and restores the saved FS base. A fault in launcher code passes
// through unchanged, since its FS already is the launcher's.
asm(R"(
  .text
  .globl LauncherSegvEntry
  .type LauncherSegvEntry, @function
LauncherSegvEntry:
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  sub $16, %rsp
  mov %rdi, %r12
  mov %rsi, %r13
  mov %rdx, %r14
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 1f
  rdfsbase %rbx
  rdgsbase %r15
  jmp 2f
1:
  mov $158, %eax
  mov $0x1003, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %rbx
  mov $158, %eax
  mov $0x1004, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %r15
2:
  test %r15, %r15
  jz 3f
  mov $186, %eax
  syscall
  cmp 32(%r15), %rax
  je 6f
  xor %r15d, %r15d
  jmp 3f
6:
  cmp 16(%r15), %rbx
  je 7f
  mov %rbx, 24(%r15)
7:
  mov 16(%r15), %rsi
  call LauncherSetFsBase
3:
  mov %r12, %rdi
  mov %r13, %rsi
  mov %r14, %rdx
  call LauncherRunSegvHandler
  test %r15, %r15
  jz 4f
  mov %rbx, %rsi
  call LauncherSetFsBase
4:
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  ret
  .size LauncherSegvEntry, .-LauncherSegvEntry

# Sets FS base to %rsi; clobbers %rax, %rcx, %rdi, %r11.
  .type LauncherSetFsBase, @function
LauncherSetFsBase:
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 5f
  wrfsbase %rsi
  ret
5:
  mov $158, %eax
  mov $0x1002, %edi
  syscall
  ret
  .size LauncherSetFsBase, .-LauncherSetFsBase

# LauncherCallProgramAction(handler, siginfoForm, sig, info, context): calls
# the program's action on the program's FS base (the one the SIGSEGV entry
# saved in the thread's record), then switches back to the launcher's.
# Without a record of this thread or a known program FS base, a plain call.
  .globl LauncherCallProgramAction
  .type LauncherCallProgramAction, @function
LauncherCallProgramAction:
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  sub $16, %rsp
  mov %rdi, %rbx
  mov %rdx, %r12
  mov %rcx, %r13
  mov %r8, %r14
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 1f
  rdgsbase %r15
  jmp 2f
1:
  mov $158, %eax
  mov $0x1004, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %r15
2:
  test %r15, %r15
  jz 3f
  mov $186, %eax
  syscall
  cmp 32(%r15), %rax
  jne 4f
  mov 24(%r15), %rsi
  test %rsi, %rsi
  jz 4f
  call LauncherSetFsBase
  jmp 5f
4:
  xor %r15d, %r15d
  jmp 5f
3:
5:
  mov %r12, %rdi
  mov %r13, %rsi
  mov %r14, %rdx
  call *%rbx
  test %r15, %r15
  jz 6f
  mov 16(%r15), %rsi
  call LauncherSetFsBase
6:
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  ret
  .size LauncherCallProgramAction, .-LauncherCallProgramAction

# Starts the program as the kernel would: FS base 0, no frame pointer, no
# termination function (%rdx 0), the stack at its argument count.
  .globl LauncherStartProgram
  .type LauncherStartProgram, @function
LauncherStartProgram:
  mov %rdi, %r12
  mov %rsi, %rsp
  xor %esi, %esi
  call LauncherSetFsBase
  mov %r12, %rax
  xor %ebp, %ebp
  xor %edx, %edx
  xor %r12d, %r12d
  jmp *%rax
  .size LauncherStartProgram, .-LauncherStartProgram
)");

namespace {

uint64_t ReadFsBase() {
  uint64_t base = 0;
  if (LauncherHasFsgsbase)
    asm volatile("rdfsbase %0" : "=r"(base));
  else
    syscall(SYS_arch_prctl, ARCH_GET_FS, &base);
  return base;
}

void WriteGsBase(const void* base) {
  if (LauncherHasFsgsbase)
    asm volatile("wrgsbase %0" : : "r"(base) : "memory");
  else
    syscall(SYS_arch_prctl, ARCH_SET_GS, base);
}

}  // namespace

TrapContextRecord* InstallThreadRecord() {
  auto* record = new TrapContextRecord;  // the thread's for the process's life
  record->launcherFsBase = ReadFsBase();
  record->ownerTid = static_cast<uint64_t>(syscall(SYS_gettid));
  WriteGsBase(record);
  return record;
}

void InstallFsSwitchingSegvEntry() {
  // Read while the auxiliary vector is still where the C library found it.
  LauncherHasFsgsbase = (getauxval(AT_HWCAP2) & 2) ? 1 : 0;
  struct sigaction current;
  if (sigaction(SIGSEGV, nullptr, &current) != 0) return;
  if (current.sa_sigaction != EngineSegvHandler) return;
  current.sa_sigaction = LauncherSegvEntry;
  SetProgramSegvCaller(LauncherCallProgramAction);
  (void)sigaction(SIGSEGV, &current, nullptr);
}

void JumpToProgram(uintptr_t entry, void* stack) {
  unsigned int eax, ebx, ecx, edx;
  __cpuid(1, eax, ebx, ecx, edx);
  if (!(edx & (1u << 24))) {
    fprintf(stderr, "TAVO: Unsupported CPU: no FXSAVE in CPUID 0x%x\n", edx);
    exit(1);
  }
  InstallThreadRecord();
  LauncherStartProgram(entry, stack);
}
