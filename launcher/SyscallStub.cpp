#include "launcher/SyscallStub.h"

#include <cpuid.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>

#include <sstream>
#include <string>

#include "launcher/SyscallSites.h"
#include "launcher/TrapContext.h"

extern "C" {
void LauncherStubEntry();
void LauncherNativeResume();
void LauncherSigreturnInstruction();
[[gnu::used]] int LauncherStubDispatch(StubFrame* frame);
// Read by the entry: whether XSAVE (1) or XSAVEC (2) keeps the extended
// state, and the area's size. Only the components the launcher's own code
// may change are kept (mask 0xE7: x87, SSE, AVX and the AVX-512 registers
// its string routines use); protection keys and tiles are never touched.
[[gnu::used]] unsigned char LauncherStubUseXsave = 0;
[[gnu::used]] uint64_t LauncherStubStateSize = 512;
// Read by the entry: 1 for a number the slot lookup answers (and for
// rt_sigreturn, which the dispatch sends back to the kernel's road).
[[gnu::used]] unsigned char LauncherStubSlotFilled[kSyscallTableSize];

JitDescriptor __jit_debug_descriptor = {1, 0, nullptr, nullptr};
[[gnu::noinline]] void __jit_debug_register_code() { asm volatile("" ::: "memory"); }
}

static_assert(sizeof(StubFrame) == 17 * 8);
// The entry reads the record's trap-stack pointer and limit by offset.
static_assert(offsetof(TrapContextRecord, trapStack) == 8);
static_assert(offsetof(TrapContextRecord, trapStackLimit) == 40);

// The stub entry. On entry r11 holds the continuation, rcx is free (a
// syscall clobbers both), every other register and FS are the program's.
// The frame lies at the top of the next level of the thread's trap stack
// (GS: 8); the level is given back only once the stack pointer is the
// program's again, so a signal in between never lands on a freed level.
asm(R"(
  .section .text.tavo_trap, "ax", @progbits
  .globl LauncherStubEntry
  .type LauncherStubEntry, @function
LauncherStubEntry:
# A call without a slot runs natively at once, with nothing saved: no
# launcher code runs before it. (The flags are not kept on this road.)
  cmp $440, %rax
  jae 1f
  lea LauncherStubSlotFilled(%rip), %rcx
  cmpb $0, (%rcx,%rax)
  jne 2f
1:
  lea -136(%rsp), %rsp
  mov %r11, (%rsp)
  jmp LauncherNativeResume
# A fifth nested trap on one thread would run below its trap stack's
# last level: refused, as on the signal road.
2:
  mov %gs:8, %rcx
  subq $0x800000, %gs:8
  sub $0x800000, %rcx
  cmp %gs:40, %rcx
  jb LauncherStubTooDeep
  add $0x800000, %rcx
  mov %rsp, -8(%rcx)
  lea -8(%rcx), %rsp
  push %r11
  pushfq
  push %rax
  push %rbx
  push %rdx
  push %rsi
  push %rdi
  push %rbp
  push %r8
  push %r9
  push %r10
  push %r12
  push %r13
  push %r14
  push %r15
  sub $8, %rsp
  mov %rsp, %rbx
  call LauncherReadFsBase
  mov %rax, (%rbx)
  mov %gs:16, %rsi
  cmp %rsi, %rax
  je 1f
  mov %rax, %gs:24
  call LauncherSetFsBase
1:
  and $-64, %rsp
  sub LauncherStubStateSize(%rip), %rsp
  cmpb $0, LauncherStubUseXsave(%rip)
  je 2f
  xor %eax, %eax
  mov %rax, 512(%rsp)
  mov %rax, 520(%rsp)
  mov %rax, 528(%rsp)
  mov %rax, 536(%rsp)
  mov %rax, 544(%rsp)
  mov %rax, 552(%rsp)
  mov %rax, 560(%rsp)
  mov %rax, 568(%rsp)
  mov $0xE7, %eax
  xor %edx, %edx
  cmpb $2, LauncherStubUseXsave(%rip)
  je 9f
  xsave64 (%rsp)
  jmp 3f
# The compacted form skips the components in their initial state (the
# AVX-512 registers of most programs).
9:
  xsavec64 (%rsp)
  jmp 3f
2:
  fxsave64 (%rsp)
3:
  mov %rbx, %rdi
  call LauncherStubDispatch
  mov %eax, %r12d
  cmpb $0, LauncherStubUseXsave(%rip)
  je 4f
  mov $0xE7, %eax
  xor %edx, %edx
  xrstor64 (%rsp)
  jmp 5f
4:
  fxrstor64 (%rsp)
5:
  mov %rbx, %rsp
  mov (%rsp), %rsi
  cmp %gs:16, %rsi
  je 6f
  call LauncherSetFsBase
6:
  mov %r12, (%rsp)
  add $8, %rsp
  pop %r15
  pop %r14
  pop %r13
  pop %r12
  pop %r10
  pop %r9
  pop %r8
  pop %rbp
  pop %rdi
  pop %rsi
  pop %rdx
  pop %rbx
  pop %rax
# %rsp: the flags; the road lies where the FS base was. Nothing from here
# changes the flags once they are back.
  cmpq $1, -112(%rsp)
  je 7f
  jg 8f
  mov 8(%rsp), %r11
  jmp 9f
# Native: the continuation below the red zone, as LauncherNativeResume
# takes it.
7:
  mov 16(%rsp), %rcx
  lea -136(%rcx), %rcx
  mov 8(%rsp), %r11
  mov %r11, (%rcx)
  mov %rcx, 16(%rsp)
  lea LauncherNativeResume(%rip), %r11
  jmp 9f
8:
  lea LauncherSigreturnInstruction(%rip), %r11
9:
  mov 16(%rsp), %rcx
  popfq
  mov %rcx, %rsp
  mov %gs:8, %rcx
  lea 0x800000(%rcx), %rcx
  mov %rcx, %gs:8
  jmp *%r11
  .size LauncherStubEntry, .-LauncherStubEntry

  .type LauncherStubTooDeep, @function
LauncherStubTooDeep:
  mov $1, %eax
  mov $2, %edi
  lea LauncherTooDeepText(%rip), %rsi
  mov $LauncherTooDeepLength, %edx
  syscall
  mov $231, %eax
  mov $1, %edi
  syscall
  hlt
  .size LauncherStubTooDeep, .-LauncherStubTooDeep

  .section .rodata
LauncherTooDeepText:
  .ascii "TAVO: more than four nested system-call traps on one thread\n"
  .set LauncherTooDeepLength, . - LauncherTooDeepText
  .text
)");

namespace {

enum Road { kServed = 0, kNative = 1, kSigreturn = 2 };
constexpr long kRtSigreturn = 15;
constexpr size_t kKernelSigsetSize = 8;
// The components the entry saves (its XSAVE mask).
constexpr uint64_t kStubStateComponents = 0xE7;

// Writes the software bytes (ignored by XRSTOR) that tell an XSAVE area
// from a bare FXSAVE one in a signal frame.
void MarkAsSignalFrameXsave(unsigned char* area, uint64_t size, uint64_t components) {
  const uint32_t words[2] = {kFpXstateMagic1, static_cast<uint32_t>(size)};
  memcpy(area + kFxswBytes, words, sizeof words);
  memcpy(area + kFxswBytes + sizeof words, &components, sizeof components);
}

StubSlotLookup g_lookup = FindSyscallSlot;

// Chooses XSAVE when the processor and kernel keep more than the x87 and
// SSE state, with the area the enabled components need.
struct ExtendedStateChoice {
  ExtendedStateChoice() {
    unsigned eax, ebx, ecx, edx;
    __cpuid(1, eax, ebx, ecx, edx);
    constexpr unsigned kOsxsave = 1u << 27;
    if (!(ecx & kOsxsave)) return;
    unsigned low, high;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    if (!(low & ~3u)) return;
    __cpuid_count(0xD, 0, eax, ebx, ecx, edx);
    LauncherStubStateSize = (uint64_t{ebx} + 63) & ~uint64_t{63};
    __cpuid_count(0xD, 1, eax, ebx, ecx, edx);
    constexpr unsigned kXsavec = 1u << 1;
    LauncherStubUseXsave = (eax & kXsavec) ? 2 : 1;
  }
};
ExtendedStateChoice g_extendedState;

struct SlotTableFill {
  SlotTableFill() { SetStubSlotLookup(nullptr); }
};
SlotTableFill g_slotTableFill;

uint64_t RawSignalMask() {
  uint64_t mask = 0;
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, kKernelSigsetSize);
  return mask;
}

void FrameToContext(const StubFrame& frame, ucontext_t& context) {
  greg_t* regs = context.uc_mcontext.gregs;
  regs[REG_R8] = greg_t(frame.r8);
  regs[REG_R9] = greg_t(frame.r9);
  regs[REG_R10] = greg_t(frame.r10);
  regs[REG_R12] = greg_t(frame.r12);
  regs[REG_R13] = greg_t(frame.r13);
  regs[REG_R14] = greg_t(frame.r14);
  regs[REG_R15] = greg_t(frame.r15);
  regs[REG_RDI] = greg_t(frame.rdi);
  regs[REG_RSI] = greg_t(frame.rsi);
  regs[REG_RBP] = greg_t(frame.rbp);
  regs[REG_RBX] = greg_t(frame.rbx);
  regs[REG_RDX] = greg_t(frame.rdx);
  regs[REG_RAX] = greg_t(frame.rax);
  regs[REG_RSP] = greg_t(frame.rsp);
  regs[REG_RIP] = greg_t(frame.continuation);
  regs[REG_EFL] = greg_t(frame.rflags);
}

void AppendBytes(uint8_t*& out, const void* bytes, size_t count) {
  memcpy(out, bytes, count);
  out += count;
}

void AppendMoveImmediate(uint8_t*& out, uint8_t rex, uint8_t opcode, uint64_t value) {
  *out++ = rex;
  *out++ = opcode;
  AppendBytes(out, &value, sizeof value);
}

bool JitDebugRequested() {
  static const bool requested = EnvironmentSaysOne("TAVO_JIT_DEBUG");
  return requested;
}

}  // namespace

// The slots see the call as on the signal road: a context made of the
// frame, whose registers and mask they may change.
int LauncherStubDispatch(StubFrame* frame) {
  long number = static_cast<long>(frame->rax);
  if (number == kRtSigreturn) return kSigreturn;
  SyscallSlot slot = g_lookup(number);
  if (!slot) return kNative;
  ucontext_t context{};
  FrameToContext(*frame, context);
  // The entry's save area, in the signal frame's form, for slots that
  // start the program's code elsewhere (a new thread, a vfork child).
  const uintptr_t areaEnd = reinterpret_cast<uintptr_t>(frame) & ~uintptr_t{63};
  auto* area = reinterpret_cast<unsigned char*>(areaEnd - LauncherStubStateSize);
  if (LauncherStubUseXsave)
    MarkAsSignalFrameXsave(area, LauncherStubStateSize, kStubStateComponents);
  else
    memset(area + kFxswBytes, 0, 4);  // FXSAVE leaves the software bytes as they were
  context.uc_mcontext.fpregs = reinterpret_cast<fpregset_t>(area);
  uint64_t& mask = *reinterpret_cast<uint64_t*>(&context.uc_sigmask);
  const bool usesMask = SlotUsesSignalMask(number);
  const uint64_t before = usesMask ? RawSignalMask() : 0;
  mask = before;
  TrapCall call{&context, ProgramThreadRecord()};
  long result = slot(long(frame->rdi), long(frame->rsi), long(frame->rdx), long(frame->r10),
                     long(frame->r8), long(frame->r9), call);
  frame->rax = static_cast<uint64_t>(result);
  // A forked child's new stack.
  frame->rsp = static_cast<uint64_t>(context.uc_mcontext.gregs[REG_RSP]);
  if (usesMask && mask != before) {
    uint64_t applied = mask & ~kTrapSignalBits;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &applied, nullptr, kKernelSigsetSize);
  }
  return kServed;
}

void SetStubSlotLookup(StubSlotLookup lookup) {
  g_lookup = lookup ? lookup : FindSyscallSlot;
  for (long number = 0; number < kSyscallTableSize; ++number)
    LauncherStubSlotFilled[number] = number == kRtSigreturn || g_lookup(number) != nullptr;
}

uintptr_t GenerateSyscallStub(uintptr_t jumpStart, uintptr_t stub, unsigned movedBefore,
                              unsigned movedAfter, unsigned number, uintptr_t post) {
  constexpr uint8_t kRexWB = 0x49, kRexW = 0x48, kMovR11 = 0xBB, kMovRcx = 0xB9;
  constexpr uint8_t kJmpRcx[] = {0xFF, 0xE1};
  constexpr size_t kEntryCodeBytes = 22;
  auto* out = reinterpret_cast<uint8_t*>(stub);
  AppendBytes(out, reinterpret_cast<const void*>(jumpStart), movedBefore);
  const uintptr_t continuation = stub + movedBefore + kEntryCodeBytes;
  AppendMoveImmediate(out, kRexWB, kMovR11, continuation);
  AppendMoveImmediate(out, kRexW, kMovRcx, reinterpret_cast<uint64_t>(&LauncherStubEntry));
  AppendBytes(out, kJmpRcx, sizeof kJmpRcx);
  const uintptr_t movedCopy = reinterpret_cast<uintptr_t>(out);
  AppendBytes(out, reinterpret_cast<const void*>(post), movedAfter);
  const uintptr_t resume = post + movedAfter;
  *out++ = 0xE9;
  auto displacement = static_cast<int32_t>(resume - (reinterpret_cast<uintptr_t>(out) + 4));
  AppendBytes(out, &displacement, sizeof displacement);
  if (JitDebugRequested())
    RegisterStubWithDebugger(jumpStart, number, stub, reinterpret_cast<uintptr_t>(out) - stub,
                             resume);
  return movedCopy;
}

void RegisterStubWithDebugger(uintptr_t jumpStart, unsigned number, uintptr_t start, size_t length,
                              uintptr_t resume) {
  std::ostringstream name;
  name << "stub_for_0x" << std::hex << jumpStart << "_predicted_" << std::dec << number;
  auto* record = new StubDebugRecord{1, start, start + length, resume, {}};  // never freed
  std::string text = name.str().substr(0, sizeof record->name - 1);
  memcpy(record->name, text.c_str(), text.size() + 1);
  auto* entry = new JitCodeEntry{__jit_debug_descriptor.first, nullptr, record, sizeof *record};
  if (entry->next) entry->next->previous = entry;
  __jit_debug_descriptor.first = entry;
  __jit_debug_descriptor.relevant = entry;
  __jit_debug_descriptor.action = 1;
  __jit_debug_register_code();
}
