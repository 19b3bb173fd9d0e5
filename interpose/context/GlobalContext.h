// The one process-wide AlternateFS of preload: built in place by the
// library's constructor (ConstructGlobalAlternateFS) and destroyed by the
// destructor it registers. Until it is built GetAlternateFS answers null
// and every interposer passes straight through. The exit step is
// registered with on_exit at construction and once more at the first
// routed selection; both registrations and _exit run the same guarded
// step, which does its work once.
#pragma once

#include <atomic>

class AlternateFS;

namespace global_context {
// The built context while it serves calls: set once its construction is
// done, cleared when its destruction starts. Every export reads it first.
extern std::atomic<AlternateFS*> serving;
}  // namespace global_context

// The process's context, or null before construction and after destruction.
[[nodiscard]] inline AlternateFS* GetAlternateFS() {
  return global_context::serving.load(std::memory_order_acquire);
}
// How many contexts were ever built in this process (non-zero: built).
[[nodiscard]] int AlternateFSInstanceCount();
void CountAlternateFSInstance();

// Builds the global context in static storage and registers its
// destructor with the C library's at-exit registry; later calls do nothing.
void ConstructGlobalAlternateFS();
// The step _exit and _Exit run before the real call.
void RunAlternateFSExitStep();
// on_exit registration of the exit step for `context`.
void RegisterExitStep(AlternateFS* context);
