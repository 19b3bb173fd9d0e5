// Fork-safe one-time initialisation: the guard protocol behind every
// function-local static and every once-call of the library.
//
// A program may fork from any thread at any moment. A static that another
// thread is constructing at that moment would stay "under construction"
// forever in the child, where that thread does not exist. The fork handlers
// below wait until no other thread is inside an initialisation and keep new
// ones from starting until the fork is over; in the child the forking
// thread keeps the initialisations it had under way itself.
//
// A guard is the 64-bit word of the C++ ABI: byte 0 is non-zero once the
// object is initialised, byte 1 holds the init state (1 complete, 2 pending,
// 4 waiting), bytes 4-7 the kernel thread id of the initialising thread.
// All entries are thread-safe; they allocate (the in-flight registry) and
// call the C library only through the real_ stubs and pthread primitives.
#pragma once

#include <cstdint>

namespace tavo::singletons {

// 1 when the caller must run the initialiser and then call GuardRelease (or
// GuardAbort when it throws); 0 when the object is already initialised.
// Ends the process when the initialiser re-enters its own static.
[[nodiscard]] int GuardAcquire(uint64_t* guard);
void GuardRelease(uint64_t* guard);
void GuardAbort(uint64_t* guard);

// Marks a once-flag completed: the guard release, then the whole word set
// to all ones.
void GuardCompleteOnce(uint64_t* guard);

// Registers the fork handlers (prepare on_fork_start_wait_statics, parent
// StaticsForkParent, child StaticsForkChild) and the exit hook. Call after
// the environment map and the interposition context have registered
// theirs; later calls do nothing.
void InstallStaticsForkHandlers();

// Number of guards with an initialisation in flight (for tests and
// diagnostics).
[[nodiscard]] long StaticsInFlight();

}  // namespace tavo::singletons

// Fork handlers. on_fork_child_clear_statics runs once per fork, from the
// interposition context's child handler (its first step) or from
// StaticsForkChild, whichever comes first.
void on_fork_start_wait_statics();
void on_fork_child_clear_statics();
void StaticsForkParent();
void StaticsForkChild();
void exit_singletons();
