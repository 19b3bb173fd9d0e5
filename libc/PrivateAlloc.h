// The private allocator: all memory of preload comes from the C library's
// internal allocator (the __libc_malloc family), never from the program's
// malloc, so a program that replaces malloc can neither see nor break our
// heap. A failed allocation prints "[tavo] <name>: Failed to allocate <n>
// bytes" on standard error and throws std::bad_alloc: nothing here returns
// null for a failure. Thread-safe; usable inside dlsym and in fork children,
// since nothing here reaches an interposer of preload.
#pragma once

#include <cstddef>

void* PrivateMalloc(size_t size);
void PrivateFree(void* ptr);  // null is ignored
void* PrivateRealloc(void* ptr, size_t size);
void* PrivateCalloc(size_t count, size_t size);
void* PrivateMemalign(size_t alignment, size_t size);
void* PrivateAlignedAlloc(size_t alignment, size_t size);
void* PrivateValloc(size_t size);
void* PrivatePvalloc(size_t size);
// Returns 14 (EFAULT) without allocating when result is null, else 0.
int PrivatePosixMemalign(void** result, size_t alignment, size_t size);
size_t PrivateMallocUsableSize(void* ptr);
char* PrivateStrdup(const char* s);  // null for null

// The program-visible heap: the C library's plain malloc and free, for memory
// that preload hands to the program to release (realpath and getcwd results
// without a buffer, scandir lists, exec environments, the vfork save buffer,
// getline buffers).
void* PlainMalloc(size_t size);
void* PlainRealloc(void* ptr, size_t size);
void PlainFree(void* ptr);
