// The signal road of a trapped system call. The SIGSYS and SIGILL actions
// switch FS to the launcher's thread pointer, move the kernel's signal
// frame to the next level of the thread's trap stack and continue there
// (the program's signal stack, where the frame was, is the program's to
// use again for its own signals), then either let the call's slot in the
// dispatch table answer it (the result goes into the saved rax and the
// kernel's sigreturn puts back every other register, FPU and vector state
// included), or resume the program at a system call made from inside the
// launcher's range, which the kernel runs natively. The program's own
// actions for the two trap signals are kept here, never given to the
// kernel.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <ucontext.h>

extern "C" void LauncherSyscallTrapEntry(int sig, siginfo_t* info, void* context);
extern "C" void LauncherIllegalTrapEntry(int sig, siginfo_t* info, void* context);

// A signal action in the kernel's layout.
struct KernelSigaction {
  uint64_t handler = 0;
  uint64_t flags = 0;
  uint64_t restorer = 0;
  uint64_t mask = 0;
};
// The program's stored action for SIGILL or SIGSYS (null for another
// signal). Guarded by the rt_sigaction slot's lock.
[[nodiscard]] KernelSigaction* ProgramTrapAction(int sig);

// Makes the saved context resume the program at a native system call with
// its own registers; the call's continuation is kept below the program's
// red zone (and below a new thread's stack for clone) and popped after.
void ResumeNatively(ucontext_t& context);
