#include "libc/Resolver.h"

#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "common/EnvMap.h"
#include "libc/LibcInternals.h"
#include "libc/RawSyscall.h"
#include "libc/RealFunctions.h"
#include "libc/ThreadId.h"

// preload's exported calloc, when this code runs inside preload; null when
// the core is linked into a program of its own (tests, tools).
extern "C" [[gnu::weak]] void* TavoOwnCalloc(size_t, size_t);

namespace tavo::real {

// Zero in the loaded image: every slot null, no resolution yet.
constinit RealFunctionTable gRealFunctionTable{};
int AllocatorMismatch = 0;
Dl_info SelfObjectInfo{};

namespace {

constexpr int kGuardSlots = 16;
// Initialised data (not zero): valid before any constructor runs.
constinit std::atomic<int> gGuard[kGuardSlots] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                  -1, -1, -1, -1, -1, -1, -1, -1};

char gLoadCwd[4096];

void StoreSlot(int slot, void* fn) {
  gRealFunctionTable.slots[slot].store(fn, std::memory_order_relaxed);
}

// dlsym(RTLD_NEXT) looks past the object that makes the call, so these
// lookups never return preload's own exports.
void* LookupNext(int slot) {
  const char* name = RealFunctionName(slot);
  if (const char* version = RealFunctionVersion(slot)) {
    if (void* fn = dlvsym(RTLD_NEXT, name, version)) return fn;
  }
  return dlsym(RTLD_NEXT, name);
}

void* ResolveRealCalloc() {
  void* fn = dlsym(RTLD_DEFAULT, "calloc");
  if (fn && fn != reinterpret_cast<void*>(TavoOwnCalloc)) {
    // A program's PLT entry has no sized symbol; only a definition counts.
    Dl_info info;
    const ElfW(Sym)* sym = nullptr;  // dladdr1 stores a const pointer
    if (dladdr1(fn, &info, const_cast<void**>(reinterpret_cast<const void**>(&sym)), RTLD_DL_SYMENT) && sym &&
        sym->st_size != 0)
      return fn;
  }
  return dlsym(RTLD_NEXT, "calloc");
}

void WriteReport(const char* name) {
  static const char kHead[] = "tavo interception failed for ";
  static const char kEarly[] =
      ": sorry, this API is not correctly intercepted by tavo during early program startup.\n"
      "Please contact your vendor to remedy this. The program will probably crash now.\n\n";
  static const char kRun[] =
      ": somehow this API is not correctly intercepted by tavo during the program run.\n"
      "Please contact your vendor to remedy this. The program will probably crash now.\n\n";
  // The texts go out without their terminating zero bytes: a NUL in a
  // terminal message is noise at best.
  raw::WriteAll(2, kHead, sizeof kHead - 1);
  raw::WriteAll(2, name, std::strlen(name));
  if (gRealFunctionTable.lazyLookupEnabled.load(std::memory_order_acquire) ||
      gRealFunctionTable.allResolved.load(std::memory_order_acquire))
    raw::WriteAll(2, kRun, sizeof kRun - 1);
  else
    raw::WriteAll(2, kEarly, sizeof kEarly - 1);
}

}  // namespace

bool ThreadHoldsInterposerGuard() {
  int tid = CurrentThreadId();
  for (auto& slot : gGuard)
    if (slot.load(std::memory_order_acquire) == tid) return true;
  return false;
}

int EnterInterposerGuard() {
  if (ThreadHoldsInterposerGuard()) return 0;
  int tid = CurrentThreadId();
  for (int i = 0; i < kGuardSlots; ++i) {
    int expected = -1;
    if (gGuard[i].load(std::memory_order_relaxed) == -1 &&
        gGuard[i].compare_exchange_strong(expected, tid, std::memory_order_acq_rel))
      return i + 1;
  }
  return 0;
}

void LeaveInterposerGuard(int index) {
  if (index > 0) gGuard[index - 1].store(-1, std::memory_order_release);
}

namespace {

// A guard slot for a lookup. Refused because 16 other threads hold slots
// (they queue on the loader's lock), the call waits a little for one to
// free rather than take its fallback, which may be a failure (ENOSYS);
// refused because this thread is already inside, it returns 0 at once.
int EnterGuardForLookup() {
  constexpr int kWaits = 1000;
  for (int wait = 0;; ++wait) {
    if (int guard = EnterInterposerGuard()) return guard;
    if (wait == kWaits || ThreadHoldsInterposerGuard()) return 0;
    raw::Yield();
  }
}

// The lazy lookup's steps around one lookup: only once lookups are
// enabled, and only inside the guard.
template <typename Lookup>
void* LookUpGuarded(Lookup lookup) {
  if (!gRealFunctionTable.lazyLookupEnabled.load(std::memory_order_acquire)) return nullptr;
  int guard = EnterGuardForLookup();
  if (!guard) return nullptr;
  int saved = errno;
  void* fn = lookup();
  errno = saved;
  LeaveInterposerGuard(guard);
  return fn;
}

}  // namespace

void* GuardedDlsym(void* handle, const char* name) {
  return LookUpGuarded([&] { return dlsym(handle, name); });
}

void* LazyLookup(int slot) {
  void* fn = LookUpGuarded([&] { return LookupNext(slot); });
  StoreSlot(slot, fn);  // null when refused: the next call tries again
  return fn;
}

void* ResolveRequired(int slot) {
  if (void* fn = Resolve(slot)) return fn;
  EnsureRealFunction(slot);
  return LoadSlot(slot);
}

void ResolveAllRealFunctions() {
  if (gRealFunctionTable.allResolved.load(std::memory_order_acquire)) return;
  // The resolution runs whether or not the guard is granted.
  int guard = EnterInterposerGuard();
  int saved = errno;
  if (!gRealFunctionTable.realCalloc.load(std::memory_order_relaxed))
    gRealFunctionTable.realCalloc.store(ResolveRealCalloc(), std::memory_order_relaxed);
  for (int slot = 0; slot < kSlotCount; ++slot)
    if (!kRealFunctionInfo[slot].lazyOnly) StoreSlot(slot, LookupNext(slot));
  errno = saved;
  LeaveInterposerGuard(guard);
  gRealFunctionTable.allResolved.store(1, std::memory_order_release);
}

void EnsureRealFunction(std::atomic<void*>* slot, const char* name, const char* reportName) {
  if (slot->load(std::memory_order_relaxed)) return;
  int guard = EnterInterposerGuard();  // the lookup runs even when refused
  int saved = errno;
  void* fn = dlsym(RTLD_NEXT, name);
  errno = saved;
  slot->store(fn, std::memory_order_relaxed);
  LeaveInterposerGuard(guard);
  if (!fn) WriteReport(reportName);
}

void EnsureRealFunction(int slot) {
  EnsureRealFunction(&gRealFunctionTable.slots[slot], RealFunctionName(slot),
                     RealFunctionName(slot));
}

void* InterposedCalloc(size_t count, size_t size) {
  using CallocFn = void* (*)(size_t, size_t);
  if (gRealFunctionTable.allResolved.load(std::memory_order_acquire)) {
    if (auto fn = reinterpret_cast<CallocFn>(
            gRealFunctionTable.realCalloc.load(std::memory_order_relaxed)))
      return fn(count, size);
    return __libc_calloc(count, size);
  }
  // The table fills lazily and may never be complete: once the bootstrap
  // has found the real calloc it serves every call but those made inside
  // a lookup.
  if (auto fn = reinterpret_cast<CallocFn>(
          gRealFunctionTable.realCalloc.load(std::memory_order_acquire)))
    if (!ThreadHoldsInterposerGuard()) return fn(count, size);
  // Refused: this thread is inside dlsym or the resolution (or 16 others
  // are), so the C library's own allocator serves without any lookup.
  int guard = EnterInterposerGuard();
  if (!guard) return __libc_calloc(count, size);
  void* fn = gRealFunctionTable.realCalloc.load(std::memory_order_relaxed);
  if (!fn) {
    int saved = errno;
    fn = ResolveRealCalloc();
    errno = saved;
    gRealFunctionTable.realCalloc.store(fn, std::memory_order_release);
  }
  void* result =
      fn ? reinterpret_cast<CallocFn>(fn)(count, size) : __libc_calloc(count, size);
  LeaveInterposerGuard(guard);
  return result;
}

const char* LoadWorkingDirectory() { return gLoadCwd; }

// Defined only in the cloud engine (its table of preload's services).
extern "C" [[gnu::weak, gnu::visibility("hidden")]] const uint64_t tavo_engine_import_count;

namespace {

bool InCloudEngine() { return &tavo_engine_import_count != nullptr; }

// Where the object holding address is mapped; 0 when none does. The
// loader's object index answers without dladdr's walk of the symbols.
uintptr_t LoadBase(void* address) {
  dl_find_object found;
  if (!address || _dl_find_object(address, &found) != 0) return 0;
  return reinterpret_cast<uintptr_t>(found.dlfo_map_start);
}

void LocateSelfAndLoadEnv() {
  // The loader's object index gives the base and the name dladdr would,
  // without dladdr's walk of the symbol table.
  dl_find_object found;
  if (_dl_find_object(reinterpret_cast<void*>(&LocateSelfAndLoadEnv), &found) == 0) {
    SelfObjectInfo.dli_fbase = found.dlfo_map_start;
    SelfObjectInfo.dli_fname = found.dlfo_link_map ? found.dlfo_link_map->l_name : nullptr;
  }
  // A relative path is joined to the directory of the start, not to
  // wherever the program has moved since.
  if (!SelfObjectInfo.dli_fname || SelfObjectInfo.dli_fname[0] != '/')
    if (!real_getcwd(gLoadCwd, sizeof gLoadCwd)) gLoadCwd[0] = '\0';
  // Creates the private environment map now. The cloud engine's copy of
  // the resolver uses preload's map, which it cannot reach before its entry.
  if (!InCloudEngine()) GetEnv("TAVO_OPTIONS");
}

// A child process starts with every slot filled: it must never enter the
// loader, whose lock another thread of the parent may have held at fork.
void ResolveBeforeFork() { ResolveAllRealFunctions(); }

// Runs before the interposition context and the fork handlers are built;
// priority 101 is left to the global initialisers of the libraries. Only
// the real calloc is looked up here: every other slot is filled on its
// first call, or all at once before the first child process is made, so a
// program that never calls a function never pays for its lookup.
[[gnu::constructor(102)]] void ResolverBootstrap() {
  using CallocFn = void* (*)(size_t, size_t);
  // What the loader binds the name to for us: the first definition in the
  // global scope. (Inside preload a plain &calloc would name the private
  // allocator's wrapper.) A calloc made by dlsym meanwhile is refused.
  int lookupGuard = EnterInterposerGuard();
  auto bound = reinterpret_cast<CallocFn>(dlsym(RTLD_DEFAULT, "calloc"));
  void* processMalloc = dlsym(RTLD_DEFAULT, "malloc");
  LeaveInterposerGuard(lookupGuard);
  int guard = EnterInterposerGuard();
  if (TavoOwnCalloc && bound && bound != TavoOwnCalloc) {
    // An earlier object (the program itself) has its own calloc: let it set
    // itself up now, while any re-entry into preload is refused.
    bound(0, 1);
  }
  int saved = errno;
  gRealFunctionTable.realCalloc.store(ResolveRealCalloc(), std::memory_order_release);
  errno = saved;
  LeaveInterposerGuard(guard);
  void* realCalloc = gRealFunctionTable.realCalloc.load(std::memory_order_relaxed);
  uintptr_t mallocBase = LoadBase(processMalloc);
  AllocatorMismatch = (LoadBase(reinterpret_cast<void*>(&__libc_calloc)) != mallocBase ||
                       LoadBase(realCalloc) != mallocBase)
                          ? 1
                          : 0;
  LocateSelfAndLoadEnv();
  pthread_atfork(ResolveBeforeFork, nullptr, nullptr);
  gRealFunctionTable.lazyLookupEnabled.store(1, std::memory_order_release);
}

}  // namespace

}  // namespace tavo::real
