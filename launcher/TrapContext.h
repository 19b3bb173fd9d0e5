// Thread registers of the launcher and its program. The launcher's C
// library keeps its thread pointer in FS, as the program's does; GS holds
// each launcher thread's trap-context record, so every way from program
// code into launcher code can switch FS to the launcher's before any C
// code runs, and back on the way out. FSGSBASE instructions are used when
// the kernel allows them (AT_HWCAP2 bit 1), arch_prctl otherwise.
#pragma once

#include <signal.h>
#include <stdint.h>

struct TrapContextRecord {
  void* trapFrame = nullptr;
  void* trapStack = nullptr;
  uint64_t launcherFsBase = 0;
  uint64_t programFsBase = 0;
  // The thread the record belongs to: a thread started later inherits GS
  // from its creator, and must not take that thread's FS base.
  uint64_t ownerTid = 0;
  // The lowest trap-stack pointer a trap may push to: four levels below
  // the thread's trap-stack top.
  uint64_t trapStackLimit = 0;
  // The program's clear-child-tid word of this thread (CLONE_CHILD_CLEARTID
  // or set_tid_address): zeroed and woken when the thread ends.
  uint64_t clearChildTid = 0;
};

// Trap-stack levels: every nested trap runs 8 MiB further down.
inline constexpr uint64_t kTrapStackLevel = 0x800000;
inline constexpr int kMaxNestedTraps = 4;
// Points the record's trap stack at top (64-byte aligned down), with room
// for the nested levels below it.
void SetTrapStack(TrapContextRecord& record, uintptr_t top);
// The calling thread's own record, or null.
[[nodiscard]] TrapContextRecord* OwnThreadRecord();
// The record GS points at, unchecked: for the program's threads, which
// always have their own (no system call when FSGSBASE may be used).
[[nodiscard]] TrapContextRecord* ProgramThreadRecord();
// Sets the calling thread's FS base.
void SetFsBase(uint64_t base);

// Makes the calling thread's record (its launcher FS base filled in) and
// points GS at it: record when given (the caller keeps it alive while the
// thread runs), else a new one that lives as long as the process.
TrapContextRecord* InstallThreadRecord(TrapContextRecord* record = nullptr);

// Puts an FS-switching entry in front of the process's SIGSEGV handler, so
// a fault in program code (memory-mapped cloud files, or the program's own
// faults on their way to its action) runs the handler on the launcher's
// thread pointer; the entry keeps the program's FS base in the thread's
// record, and the program's own action is called on it again. The handler must be installed already. Also chooses
// between the FSGSBASE instructions and arch_prctl: call it before the
// initial stack is rewritten.
void InstallFsSwitchingSegvEntry();

// How the handler calls the program's action (a ProgramSegvCaller of
// libc/PointerProbe.h): on the FS base the record keeps for the program,
// back on the launcher's afterwards.
extern "C" void LauncherCallProgramAction(uint64_t handler, int siginfoForm, int sig,
                                          siginfo_t* info, void* context);

// Checks the processor, sets up the main thread's record and starts the
// program at entry with the stack pointer at stack (its argument count).
[[noreturn]] void JumpToProgram(uintptr_t entry, void* stack);
