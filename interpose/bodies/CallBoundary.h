// The exception boundary between preload's code and the C program that
// called it, closing a function-try-block:
//
//   int SomeBody(AlternateFS* c, int fd) try {
//     ...
//   } TAVO_CALL_BOUNDARY(-1)
//
// The argument is the call's failure value (empty for a void function).
// glibc ends a cancelled thread (and pthread_exit) by unwinding its stack
// with abi::__forced_unwind, which must pass through every frame of ours
// on the way; any other exception becomes the call's error instead of
// leaving C code that cannot catch it. Header only; allocates nothing.
#pragma once

#include <cxxabi.h>
#include <errno.h>

#include <exception>
#include <new>
#include <system_error>

#define TAVO_CALL_BOUNDARY(...)              \
  catch (abi::__forced_unwind&) {            \
    throw;                                   \
  }                                          \
  catch (...) {                              \
    errno = ::tavo::EscapedExceptionErrno(); \
    return __VA_ARGS__;                      \
  }

namespace tavo {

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
