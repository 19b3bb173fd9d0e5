// The C library and C++ runtime internals the core calls by name, declared
// once: glibc's public headers do not declare them. Every declaration
// matches glibc 2.36 and the Itanium C++ ABI on x86-64.
#pragma once

#include <stdarg.h>
#include <stddef.h>

extern "C" {

// The fortify failure: reports "buffer overflow detected" and ends the
// process, as the C library's checked functions do.
[[noreturn]] void __chk_fail(void);

int __vsnprintf_chk(char* s, size_t maxlen, int flag, size_t slen, const char* format, va_list ap);

// The C library's own allocator, beneath any malloc a program or preload
// puts in front of it.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
void __libc_free(void* block);

// Registers fn(arg) to run when the object dso is unloaded or at exit.
int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);
extern void* __dso_handle;

}  // extern "C"
