// A shared library that the code calls by its own names but does not record
// as needed: opened with dlopen at the first call, and each function looked
// up once. Both are kept in plain atomics, not in guarded statics: a store
// call runs under the store's lock, and a first-use guard would take the
// statics' lock, which a fork holds while its prepare steps wait for the
// store's lock. Threads that race to a lookup find the same answer.
#pragma once

#include <dlfcn.h>

#include <atomic>

#include "common/CloudLog.h"

class LazyLibrary {
 public:
  // soname: the name dlopen is given; tellFailure: a library that cannot
  // be loaded is told once in the log. Declared constinit at namespace
  // scope, so it exists before any constructor runs.
  constexpr explicit LazyLibrary(const char* soname, bool tellFailure = false)
      : soname_(soname), tellFailure_(tellFailure) {}

  // The library, opened at the first call; null when it cannot be loaded.
  void* Handle() {
    if (void* known = library_.load(std::memory_order_acquire)) return known;
    if (tried_.load(std::memory_order_acquire)) return nullptr;
    // A second dlopen of a loaded library only counts one more reference.
    void* opened = dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    library_.store(opened, std::memory_order_release);
    const bool first = !tried_.exchange(true, std::memory_order_acq_rel);
    if (!opened && first && tellFailure_) CloudLogPrintf(LOG_ERROR, "Cannot load %s: %s", soname_, dlerror());
    return opened;
  }

  // The library's definition of Declared (the code's own function of that
  // name), looked up once; null when the library or the name is missing.
  template <auto Declared>
  auto Function(const char* name) {
    constinit static std::atomic<void*> found{nullptr};
    void* symbol = found.load(std::memory_order_acquire);
    if (!symbol) {
      void* library = Handle();
      symbol = library ? dlsym(library, name) : nullptr;
      found.store(symbol, std::memory_order_release);
    }
    return reinterpret_cast<decltype(Declared)>(symbol);
  }

 private:
  const char* const soname_;
  const bool tellFailure_;
  std::atomic<void*> library_{nullptr};
  std::atomic<bool> tried_{false};
};
