// The unwinder behind preload's exceptions and behind a thread cancellation
// that unwinds through its frames is the system's libgcc_s: glibc cancels
// with it, and the landing pads of our frames must be entered by that same
// unwinder. It is not recorded as needed, so that a process that never
// throws through preload never maps it: the unwinder calls of preload and
// of its static C++ runtime take the definitions below, which forward to
// libgcc_s.so.1, opened on the first call, or before the first fork (a
// child must not open it: another thread may have held the loader's lock).
// When it cannot be opened, the first exception ends the process with one
// line on descriptor 2, as an exception nobody can catch would.
#include <dlfcn.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "libc/RawSyscall.h"

namespace {

constexpr const char* kUnwinderLibrary = "libgcc_s.so.1";

enum Entry {
  kRaiseException,
  kResume,
  kResumeOrRethrow,
  kDeleteException,
  kGetDataRelBase,
  kGetTextRelBase,
  kGetIPInfo,
  kGetLanguageSpecificData,
  kGetRegionStart,
  kSetGR,
  kSetIP,
  kEntryCount
};

constexpr const char* kEntryNames[kEntryCount] = {
    "_Unwind_RaiseException",  "_Unwind_Resume",         "_Unwind_Resume_or_Rethrow",
    "_Unwind_DeleteException", "_Unwind_GetDataRelBase", "_Unwind_GetTextRelBase",
    "_Unwind_GetIPInfo",       "_Unwind_GetLanguageSpecificData",
    "_Unwind_GetRegionStart",  "_Unwind_SetGR",          "_Unwind_SetIP"};

// Filled once; every filler stores the same values. No function-local
// statics here: their guards may throw, and this is what a throw calls.
std::atomic<void*> gEntries[kEntryCount];

[[noreturn]] void ReportMissingUnwinder(const char* reason) {
  static const char kHead[] = "tavo: cannot load the unwinder ";
  tavo::raw::WriteAll(2, kHead, sizeof kHead - 1);
  tavo::raw::WriteAll(2, kUnwinderLibrary, std::strlen(kUnwinderLibrary));
  tavo::raw::WriteAll(2, ": ", 2);
  tavo::raw::WriteAll(2, reason, std::strlen(reason));
  tavo::raw::WriteAll(2, "\n", 1);
  abort();
}

void LoadUnwinder() {
  if (gEntries[kEntryCount - 1].load(std::memory_order_acquire)) return;
  void* library = dlopen(kUnwinderLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* reason = dlerror();
    ReportMissingUnwinder(reason ? reason : "not found");
  }
  for (int entry = 0; entry < kEntryCount; ++entry) {
    void* fn = dlsym(library, kEntryNames[entry]);
    if (!fn) ReportMissingUnwinder(kEntryNames[entry]);
    gEntries[entry].store(fn, std::memory_order_release);
  }
}

template <typename Function>
Function Unwinder(Entry entry) {
  void* fn = gEntries[entry].load(std::memory_order_acquire);
  if (!fn) {
    LoadUnwinder();
    fn = gEntries[entry].load(std::memory_order_acquire);
  }
  return reinterpret_cast<Function>(fn);
}

__attribute__((constructor(103))) void LoadUnwinderBeforeFork() {
  pthread_atfork(LoadUnwinder, nullptr, nullptr);
}

}  // namespace

// unwind.h declares these with default visibility; the version script
// keeps them out of preload's exports.
#define TAVO_UNWINDER_ENTRY extern "C"

TAVO_UNWINDER_ENTRY _Unwind_Reason_Code _Unwind_RaiseException(_Unwind_Exception* exception) {
  return Unwinder<decltype(&_Unwind_RaiseException)>(kRaiseException)(exception);
}
TAVO_UNWINDER_ENTRY void _Unwind_Resume(_Unwind_Exception* exception) {
  Unwinder<decltype(&_Unwind_Resume)>(kResume)(exception);
  abort();  // the unwinder does not return here
}
TAVO_UNWINDER_ENTRY _Unwind_Reason_Code _Unwind_Resume_or_Rethrow(_Unwind_Exception* exception) {
  return Unwinder<decltype(&_Unwind_Resume_or_Rethrow)>(kResumeOrRethrow)(exception);
}
TAVO_UNWINDER_ENTRY void _Unwind_DeleteException(_Unwind_Exception* exception) {
  Unwinder<decltype(&_Unwind_DeleteException)>(kDeleteException)(exception);
}
TAVO_UNWINDER_ENTRY _Unwind_Ptr _Unwind_GetDataRelBase(_Unwind_Context* context) {
  return Unwinder<decltype(&_Unwind_GetDataRelBase)>(kGetDataRelBase)(context);
}
TAVO_UNWINDER_ENTRY _Unwind_Ptr _Unwind_GetTextRelBase(_Unwind_Context* context) {
  return Unwinder<decltype(&_Unwind_GetTextRelBase)>(kGetTextRelBase)(context);
}
TAVO_UNWINDER_ENTRY _Unwind_Ptr _Unwind_GetIPInfo(_Unwind_Context* context, int* beforeInsn) {
  return Unwinder<decltype(&_Unwind_GetIPInfo)>(kGetIPInfo)(context, beforeInsn);
}
TAVO_UNWINDER_ENTRY void* _Unwind_GetLanguageSpecificData(_Unwind_Context* context) {
  return Unwinder<decltype(&_Unwind_GetLanguageSpecificData)>(kGetLanguageSpecificData)(context);
}
TAVO_UNWINDER_ENTRY _Unwind_Ptr _Unwind_GetRegionStart(_Unwind_Context* context) {
  return Unwinder<decltype(&_Unwind_GetRegionStart)>(kGetRegionStart)(context);
}
TAVO_UNWINDER_ENTRY void _Unwind_SetGR(_Unwind_Context* context, int index, _Unwind_Word value) {
  Unwinder<decltype(&_Unwind_SetGR)>(kSetGR)(context, index, value);
}
TAVO_UNWINDER_ENTRY void _Unwind_SetIP(_Unwind_Context* context, _Unwind_Ptr ip) {
  Unwinder<decltype(&_Unwind_SetIP)>(kSetIP)(context, ip);
}

// The static C++ runtime counts bits with libgcc's helper, which would
// otherwise be taken from libgcc_s as well. Written as a byte loop so the
// compiler does not turn it back into a call of itself.
extern "C" __attribute__((visibility("hidden"))) int __popcountdi2(unsigned long long value) {
  static constexpr unsigned char kBits[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
  int count = 0;
  for (; value != 0; value >>= 4) count += kBits[value & 15];
  return count;
}
