#include "interpose/runtime/PrivateAlloc.h"

#include <cstdlib>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

// Under the sanitizers the C library's allocator would hide our memory from
// them; the sanitizer builds use the ordinary allocator instead.
#if defined(__SANITIZE_ADDRESS__)
void* PrivateMalloc(size_t size) { return std::malloc(size); }
void* PrivateCalloc(size_t count, size_t size) { return std::calloc(count, size); }
void* PrivateRealloc(void* ptr, size_t size) { return std::realloc(ptr, size); }
void PrivateFree(void* ptr) { std::free(ptr); }
#else
void* PrivateMalloc(size_t size) { return __libc_malloc(size); }
void* PrivateCalloc(size_t count, size_t size) { return __libc_calloc(count, size); }
void* PrivateRealloc(void* ptr, size_t size) { return __libc_realloc(ptr, size); }
void PrivateFree(void* ptr) { __libc_free(ptr); }
#endif
