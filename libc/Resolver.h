// The resolution of the real C library functions behind preload's exports.
// RealFunctionTable holds one slot per name of interpose/exports/exports.list;
// a slot is null until resolved and is read and written without a lock (every
// writer stores the same value, or null after a refused lookup). Start-up
// resolves only calloc; a slot is filled on its stub's first call, and every
// slot at once before the process makes a child (fork, vfork, clone), so
// that no child ever looks a name up. A thread
// enters the symbol lookup only inside the per-thread recursion guard, so a
// dlsym that calls back into preload (calloc, a stub) takes its fallback
// instead of recursing. Everything here may run before constructors, inside
// dlsym, on any thread and after static destruction: it holds no
// destructible state and allocates nothing itself.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "RealFunctions.gen.h"

namespace tavo::real {

// Offsets into kRealFunctionText rather than pointers: the table needs no
// relocation when preload is loaded.
struct RealFunctionInfo {
  uint16_t name;
  uint16_t version;  // looked up with dlvsym first when not 0
  bool lazyOnly;     // skipped by the full resolution
};
extern const char kRealFunctionText[];
extern const RealFunctionInfo kRealFunctionInfo[kSlotCount];

inline const char* RealFunctionName(int slot) {
  return kRealFunctionText + kRealFunctionInfo[slot].name;
}
// Null when the name is looked up without a version.
inline const char* RealFunctionVersion(int slot) {
  const uint16_t version = kRealFunctionInfo[slot].version;
  return version ? kRealFunctionText + version : nullptr;
}

struct RealFunctionTable {
  std::atomic<void*> slots[kSlotCount];
  std::atomic<int> allResolved;        // the full resolution has finished
  std::atomic<int> lazyLookupEnabled;  // set as the last step of the bootstrap
  std::atomic<void*> realCalloc;       // what the exported calloc forwards to
};
extern RealFunctionTable gRealFunctionTable;

inline void* LoadSlot(int slot) {
  return gRealFunctionTable.slots[slot].load(std::memory_order_relaxed);
}

// The lazy lookup of one slot: null when lookups are not enabled yet or the
// guard is refused (the slot stays null so that a later call retries). A
// guard refused only because 16 other threads hold slots is waited for
// briefly first.
[[gnu::cold]] void* LazyLookup(int slot);

// The resolved function of a slot; one relaxed load once resolved.
inline void* Resolve(int slot) {
  void* fn = LoadSlot(slot);
  if (fn) [[likely]]
    return fn;
  return LazyLookup(slot);
}

// Resolve for the stubs without a fallback: a slot still empty after the
// lazy lookup gets EnsureRealFunction (a lookup and, failing it, the report).
void* ResolveRequired(int slot);

// Makes one more, unguarded-if-need-be lookup of a slot and writes the
// failure report on descriptor 2 when the name is still missing. The caller
// reads the slot afterwards. The second form reports under another name.
void EnsureRealFunction(int slot);
void EnsureRealFunction(std::atomic<void*>* slot, const char* name, const char* reportName);

// The lazy lookup in function form: null when lookups are not enabled or the
// guard is refused; may start the full resolution.
void* GuardedDlsym(void* handle, const char* name);

// The one-time full resolution of every slot that is not lazy-only; run by
// the fork prepare handler and before vfork and clone.
void ResolveAllRealFunctions();

// Per-thread recursion guard: 16 slots of kernel thread ids. Enter returns 0
// when refused (this thread is already inside, or all 16 are taken), else
// the slot index plus one, which Leave takes back exactly once.
int EnterInterposerGuard();
void LeaveInterposerGuard(int index);
// Whether this thread holds a guard slot now.
bool ThreadHoldsInterposerGuard();

// The body of the exported calloc, which must serve calls made by dlsym.
void* InterposedCalloc(size_t count, size_t size);

// 1 when the process's malloc, __libc_calloc and the real calloc are not all
// in one loaded object; valid from the end of the bootstrap on. The cloud
// engine's copy holds preload's verdict from the engine's entry on.
extern int AllocatorMismatch;
// dladdr record of the library itself, filled at load; its path is the one
// by which the loader loaded it.
extern Dl_info SelfObjectInfo;
// The working directory at load, captured when SelfObjectInfo's path is not
// absolute (empty otherwise).
const char* LoadWorkingDirectory();

}  // namespace tavo::real
