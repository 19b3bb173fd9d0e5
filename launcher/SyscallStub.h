// The stubs that patched sites jump to: the stub road into the launcher.
// A site's stub replays the instructions moved out of the site's way
// before the call, enters the launcher's one stub entry (which keeps the
// program's registers on the thread's trap stack, switches FS and the
// extended state, and lets the call's slot answer it, or runs it natively
// from the launcher's range), then runs the instruction moved from after
// the call and jumps back. No signal is taken, and no byte is pushed on
// the program's stack above its red zone.
//
// Stubs are written under the patch lock, before a jump to them exists,
// and never freed; they run on any thread, nested as deep as the trap
// stack allows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "launcher/SyscallSlots.h"

// The program's registers as the stub entry keeps them, lowest address
// first.
struct StubFrame {
  uint64_t fsBase;  // the program's
  uint64_t r15, r14, r13, r12, r10, r9, r8, rbp, rdi, rsi, rdx, rbx, rax;
  uint64_t rflags;
  uint64_t continuation;  // where the stub goes on after the call
  uint64_t rsp;
};

// The room one stub needs at most.
inline constexpr size_t kStubBytes = 1024;

// Writes the stub of a site at stub: movedBefore bytes copied from
// jumpStart (the instructions before the syscall), the entry, the
// movedAfter bytes from post (the one after it) and a jump to
// post + movedAfter. Returns the address of that copy of post.
uintptr_t GenerateSyscallStub(uintptr_t jumpStart, uintptr_t stub, unsigned movedBefore,
                              unsigned movedAfter, unsigned number, uintptr_t post);

// Where the stub road finds a number's slot: the dispatch table, or a
// test's own.
using StubSlotLookup = SyscallSlot (*)(long number);
void SetStubSlotLookup(StubSlotLookup lookup);

// What GDB's JIT interface shows of the stubs (TAVO_JIT_DEBUG "1").
struct StubDebugRecord {
  uint64_t version;
  uint64_t start;
  uint64_t end;
  uint64_t resume;
  char name[48];
};
struct JitCodeEntry {
  JitCodeEntry* next;
  JitCodeEntry* previous;
  const void* record;
  uint64_t size;
};
struct JitDescriptor {
  uint32_t version;
  uint32_t action;
  JitCodeEntry* relevant;
  JitCodeEntry* first;
};
extern "C" JitDescriptor __jit_debug_descriptor;
extern "C" void __jit_debug_register_code();
void RegisterStubWithDebugger(uintptr_t jumpStart, unsigned number, uintptr_t start, size_t length,
                              uintptr_t resume);
