// The private allocator: all memory of preload comes from the C library's
// internal allocator (the __libc_malloc family), never from the program's
// malloc, so a program that replaces malloc cannot see or break our heap.
// Thread-safe and async-signal-unsafe, like malloc itself.
#pragma once

#include <cstddef>

void* PrivateMalloc(size_t size);
void* PrivateCalloc(size_t count, size_t size);
void* PrivateRealloc(void* ptr, size_t size);
void PrivateFree(void* ptr);
