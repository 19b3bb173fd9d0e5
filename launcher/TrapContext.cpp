#include "launcher/TrapContext.h"

#include <asm/prctl.h>
#include <cpuid.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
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



// The thread-register switches, in assembly: no C code may run while FS
// holds the other runtime's thread pointer. A fault in launcher code passes
// the entry unchanged, since its FS already is the launcher's.
asm(R"(
  .text
# %rax = the calling thread's own trap-context record (the GS base), or 0
# when GS holds none or one inherited from another thread. Clobbers %rcx,
# %rdi, %rsi, %r11.
  .globl LauncherOwnRecord
  .type LauncherOwnRecord, @function
LauncherOwnRecord:
  sub $8, %rsp
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 1f
  rdgsbase %rax
  jmp 2f
1:
  mov $158, %eax
  mov $0x1004, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %rax
2:
  test %rax, %rax
  jz 3f
  mov %rax, %rsi
  mov $186, %eax
  syscall
  cmp 32(%rsi), %rax
  mov %rsi, %rax
  je 3f
  xor %eax, %eax
3:
  add $8, %rsp
  ret
  .size LauncherOwnRecord, .-LauncherOwnRecord

# Sets FS base to %rsi; clobbers %rax, %rcx, %rdi, %r11.
  .globl LauncherSetFsBase
  .type LauncherSetFsBase, @function
LauncherSetFsBase:
  cmpb $0, LauncherHasFsgsbase(%rip)
  je 1f
  wrfsbase %rsi
  ret
1:
  mov $158, %eax
  mov $0x1002, %edi
  syscall
  ret
  .size LauncherSetFsBase, .-LauncherSetFsBase

# The SIGSEGV entry. On a thread with its own record: keeps the interrupted
# FS base (the program's, when it is not the launcher's) in the record,
# switches to the launcher's, calls the handler and switches back.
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
  jmp 2f
1:
  mov $158, %eax
  mov $0x1003, %edi
  mov %rsp, %rsi
  syscall
  mov (%rsp), %rbx
2:
  call LauncherOwnRecord
  mov %rax, %r15
  test %r15, %r15
  jz 3f
  cmp 16(%r15), %rbx
  je 4f
  mov %rbx, 24(%r15)
4:
  mov 16(%r15), %rsi
  call LauncherSetFsBase
3:
  mov %r12, %rdi
  mov %r13, %rsi
  mov %r14, %rdx
  call LauncherRunSegvHandler
  test %r15, %r15
  jz 5f
  mov %rbx, %rsi
  call LauncherSetFsBase
5:
  add $16, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %rbx
  ret
  .size LauncherSegvEntry, .-LauncherSegvEntry

# LauncherCallProgramAction(handler, siginfoForm, sig, info, context): calls
# the program's action on the program's FS base that the record keeps,
# then switches back to the launcher's. Without a record of this thread or
# a known program FS base, a plain call.
  .globl LauncherCallProgramAction
  .type LauncherCallProgramAction, @function
LauncherCallProgramAction:
  push %rbx
  push %r12
  push %r13
  push %r14
  push %r15
  mov %rdi, %rbx
  mov %rdx, %r12
  mov %rcx, %r13
  mov %r8, %r14
  call LauncherOwnRecord
  mov %rax, %r15
  test %r15, %r15
  jz 2f
  mov 24(%r15), %rsi
  test %rsi, %rsi
  jz 1f
  call LauncherSetFsBase
  jmp 2f
1:
  xor %r15d, %r15d
2:
  mov %r12, %rdi
  mov %r13, %rsi
  mov %r14, %rdx
  call *%rbx
  test %r15, %r15
  jz 3f
  mov 16(%r15), %rsi
  call LauncherSetFsBase
3:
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

uint64_t ReadGsBase() {
  uint64_t base = 0;
  if (LauncherHasFsgsbase)
    asm volatile("rdgsbase %0" : "=r"(base));
  else
    syscall(SYS_arch_prctl, ARCH_GET_GS, &base);
  return base;
}

void WriteGsBase(const void* base) {
  if (LauncherHasFsgsbase)
    asm volatile("wrgsbase %0" : : "r"(base) : "memory");
  else
    syscall(SYS_arch_prctl, ARCH_SET_GS, base);
}

}  // namespace

TrapContextRecord* InstallThreadRecord(TrapContextRecord* given) {
  // Without one given, the thread's for the process's life.
  TrapContextRecord* record = given ? given : new TrapContextRecord;
  record->launcherFsBase = ReadFsBase();
  record->ownerTid = static_cast<uint64_t>(syscall(SYS_gettid));
  WriteGsBase(record);
  return record;
}

void SetTrapStack(TrapContextRecord& record, uintptr_t top) {
  top &= ~uintptr_t{63};
  record.trapStack = reinterpret_cast<void*>(top);
  record.trapStackLimit = top - kMaxNestedTraps * kTrapStackLevel;
}

TrapContextRecord* ProgramThreadRecord() {
  return reinterpret_cast<TrapContextRecord*>(ReadGsBase());
}

TrapContextRecord* OwnThreadRecord() {
  auto* record = reinterpret_cast<TrapContextRecord*>(ReadGsBase());
  if (!record || record->ownerTid != static_cast<uint64_t>(syscall(SYS_gettid))) return nullptr;
  return record;
}

void SetFsBase(uint64_t base) {
  if (LauncherHasFsgsbase)
    asm volatile("wrfsbase %0" : : "r"(base) : "memory");
  else
    syscall(SYS_arch_prctl, ARCH_SET_FS, base);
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
  TrapContextRecord* record = InstallThreadRecord();
  // The main thread's trap stack: its own mapping, four levels deep.
  constexpr size_t kMainTrapStack = 64u << 20;
  void* area = mmap(nullptr, kMainTrapStack, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_GROWSDOWN, -1, 0);
  if (area == MAP_FAILED) {
    fprintf(stderr, "TAVO: could not map the trap stack\n");
    exit(1);
  }
  SetTrapStack(*record, reinterpret_cast<uintptr_t>(area) + kMainTrapStack - 64);
  LauncherStartProgram(entry, stack);
}
