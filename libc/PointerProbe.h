// Pointer probes of the interposers: whether the program's pointer may be
// read or written before the library's own code touches it, so that a bad
// pointer gives EFAULT as the C library's system calls give it, never a
// fault inside the library. A probe touches one byte per page under the
// library's SIGSEGV handler, which turns a fault inside a probe into a
// false answer and hands every other fault to the program's previous
// handler. A write probe changes no byte. Any thread; no allocation; safe
// to nest.
#pragma once

#include <stddef.h>
#include <sys/uio.h>

// Installs the SIGSEGV handler once (the probes call it themselves).
void EnsureSegvHandlerInstalled();

// The program's own SIGSEGV action: the handler hands it every fault that
// is not a probe's. The program's sigaction and signal for SIGSEGV set and
// read it here instead of replacing the handler; *old (when given) gets the
// action set before. False when the handler could not be installed (the
// caller then makes the real call). Any thread.
[[nodiscard]] bool ExchangeSegvChainTarget(const struct sigaction* action,
                                           struct sigaction* old);

// False for a null pointer or an unreadable byte before the terminating NUL
// within `limit` bytes; a longer string is not an error.
[[nodiscard]] bool ProbeString(const char* text, size_t limit);
[[nodiscard]] bool ProbeReadableRange(const void* buffer, size_t length);
[[nodiscard]] bool ProbeWritableRange(void* buffer, size_t length);
// The array itself and every entry's buffer (readable; writable when
// `writable`). A negative count or one above IOV_MAX is not a pointer
// fault: the caller's own checks answer it.
[[nodiscard]] bool ProbeIovecArray(const struct iovec* iov, int count, bool writable);
