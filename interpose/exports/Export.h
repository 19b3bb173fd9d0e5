// How preload defines an exported C function, and the context it hands to
// the body. C linkage and default visibility (everything else in preload is
// hidden); the version script generated from exports.list decides what is
// actually exported.
#pragma once

#include <cxxabi.h>
#include <errno.h>

#include <exception>
#include <new>
#include <system_error>

#include "common/GlobalOptions.h"
#include "interpose/context/GlobalContext.h"

#define TAVO_EXPORT extern "C" __attribute__((visibility("default")))

// The boundary of every export, closing its function-try-block:
//
//   TAVO_EXPORT int chmod(const char* path, mode_t mode) try {
//     return ChmodBody(ServingContext(), path, mode);
//   } TAVO_EXPORT_BOUNDARY(-1)
//
// The argument is the call's failure value (empty for a void function).
// glibc ends a cancelled thread (and pthread_exit) by unwinding its stack
// with abi::__forced_unwind, which must pass through every frame of ours
// on the way; any other exception that reaches an export becomes the
// call's error instead of leaving C code that cannot catch it.
#define TAVO_EXPORT_BOUNDARY(...)            \
  catch (abi::__forced_unwind&) {            \
    throw;                                   \
  }                                          \
  catch (...) {                              \
    errno = ::tavo::EscapedExceptionErrno(); \
    return __VA_ARGS__;                      \
  }

namespace tavo {

// The interception switch: while it answers false, an export calls its
// real_ stub with its arguments unchanged. Interception is off until the
// interposition context has loaded its options (the options record's
// interception byte is 1 at load), off while the options say so, and off
// again from the exit step on.
inline bool InterceptionActive() { return PrimaryPassThrough() == 0; }

// The errno for the exception being handled: ENOMEM when memory ran out,
// the code of a system error, EIO for anything else.
inline int EscapedExceptionErrno() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  } catch (const std::system_error& error) {
    return error.code().value() != 0 ? error.code().value() : EIO;
  } catch (...) {
    return EIO;
  }
}

}  // namespace tavo

// The context that serves an export's call while interception is on; null
// (the body passes the call straight to the C library) while it is off.
inline AlternateFS* ServingContext() {
  return tavo::InterceptionActive() ? GetAlternateFS() : nullptr;
}
