// The C++ ABI's static-guard entries (__cxa_guard_acquire, _release,
// _abort) over the fork-safe guards of StaticGuard.h. Every function-local
// static of the objects linked into one binary then goes through them.
//
// Include in exactly one source file of the binary that wants fork-safe
// statics: preload includes it in interpose/exports/, a test program that
// checks the guards includes it itself. Not part of the core library, so
// that programs linking the core keep the C++ runtime's own guards.
#pragma once

#include <cxxabi.h>

#include <cstdint>

#include "tools/singletons/StaticGuard.h"

namespace __cxxabiv1 {

extern "C" int __cxa_guard_acquire(__guard* guard) {
  return tavo::singletons::GuardAcquire(reinterpret_cast<uint64_t*>(guard));
}

extern "C" void __cxa_guard_release(__guard* guard) noexcept {
  tavo::singletons::GuardRelease(reinterpret_cast<uint64_t*>(guard));
}

extern "C" void __cxa_guard_abort(__guard* guard) noexcept {
  tavo::singletons::GuardAbort(reinterpret_cast<uint64_t*>(guard));
}

}  // namespace __cxxabiv1
