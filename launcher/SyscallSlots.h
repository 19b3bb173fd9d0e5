// The dispatch table: for each x86-64 system-call number below 440, the
// launcher's slot that answers it, or none (the call runs natively with the
// program's registers). Most slots call the interposer body that preload
// runs for the matching C library function, so a static program's calls
// get the same cloud-path behaviour as a dynamic one's; the others emulate
// what the launcher owns because it shares the process with the program:
// the trap signals' actions and mask bits, threads and their exit,
// process creation, the working directory's cloud form and directory
// reading. A slot returns the kernel's result form: a value or -errno.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <ucontext.h>

struct TrapContextRecord;

// What a slot knows of the trap besides its arguments.
struct TrapCall {
  ucontext_t* context;        // the signal's saved program state
  TrapContextRecord* record;  // the calling thread's
};

// The FPU state in a signal frame: its legacy FXSAVE part, whose
// software-reserved bytes announce an XSAVE area (the magic word, then the
// area's size and the saved components).
inline constexpr size_t kFxsaveBytes = 512;
inline constexpr size_t kFxswBytes = 464;
inline constexpr uint32_t kFpXstateMagic1 = 0x46505853;

// The program's FPU and vector state saved at the call, as the context's
// fpregs points at it: the kernel's signal-frame form, an XSAVE area or a
// bare FXSAVE one, 64-byte aligned; its size in bytes (0 for none).
size_t SavedVectorStateSize(const void* area);

using SyscallSlot = long (*)(long, long, long, long, long, long, TrapCall&);

inline constexpr long kSyscallTableSize = 440;

// The slot for number, or null.
[[nodiscard]] SyscallSlot FindSyscallSlot(long number);
// Whether the number's slot reads or edits the context's signal mask
// (rt_sigprocmask, clone): the stub road fills it in only for those.
[[nodiscard]] bool SlotUsesSignalMask(long number);

// The signal bits the program may never block or see: SIGILL and SIGSYS.
inline constexpr uint64_t kTrapSignalBits = 0x40000008;
