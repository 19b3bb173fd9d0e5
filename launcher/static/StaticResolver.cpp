// tavo-static's side of the call-through stubs. Every stub calls the
// static C library directly, and the slots of the hand-written stubs are
// filled from it before any constructor runs (RealFunctionsStatic.gen.cpp),
// so nothing is ever looked up: a slot left empty is a name the static
// library lacks, whose stub takes its fallback or, without one, reports.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libc/Resolver.h"

namespace tavo::real {

constinit RealFunctionTable gRealFunctionTable{};
int AllocatorMismatch = 0;
Dl_info SelfObjectInfo{};

namespace {
// The stubs' recursion guard: nothing here re-enters, but callers that
// ask for the guard still get its answers.
thread_local bool t_guardHeld = false;
}  // namespace

bool ThreadHoldsInterposerGuard() { return t_guardHeld; }

int EnterInterposerGuard() {
  if (t_guardHeld) return 0;
  t_guardHeld = true;
  return 1;
}

void LeaveInterposerGuard(int index) {
  if (index > 0) t_guardHeld = false;
}

void* GuardedDlsym(void*, const char*) { return nullptr; }
void* LazyLookup(int) { return nullptr; }
void ResolveAllRealFunctions() {}

void EnsureRealFunction(std::atomic<void*>* slot, const char* name, const char* reportName) {
  if (slot->load(std::memory_order_relaxed)) return;
  static const char kHead[] = "tavo-static: the static C library has no ";
  (void)!write(2, kHead, sizeof kHead - 1);
  (void)!write(2, reportName, strlen(reportName));
  (void)!write(2, "\n", 1);
}

void EnsureRealFunction(int slot) {
  EnsureRealFunction(&gRealFunctionTable.slots[slot], RealFunctionName(slot),
                     RealFunctionName(slot));
}

void* ResolveRequired(int slot) {
  EnsureRealFunction(slot);
  return LoadSlot(slot);
}

void* InterposedCalloc(size_t count, size_t size) { return calloc(count, size); }

const char* LoadWorkingDirectory() { return ""; }

}  // namespace tavo::real
