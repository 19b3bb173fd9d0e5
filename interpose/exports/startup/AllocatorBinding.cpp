// Binds the allocation calls of everything linked into preload (the core and
// the static C++ runtime) to the private allocator: the link wraps malloc,
// free, realloc, calloc, posix_memalign, malloc_usable_size and strdup
// (-Wl,--wrap in cmake/TavoSources.cmake), so none of them reaches the
// program's allocator. Memory meant for the program still comes from the
// program-visible malloc through PlainMalloc, which reaches the unwrapped
// names.
#include <cstddef>

#include "libc/PrivateAlloc.h"

extern "C" {

void* __real_malloc(size_t size);
void __real_free(void* ptr);
void* __real_realloc(void* ptr, size_t size);

__attribute__((visibility("hidden"))) void* __wrap_malloc(size_t size) {
  return PrivateMalloc(size);
}
__attribute__((visibility("hidden"))) void __wrap_free(void* ptr) { PrivateFree(ptr); }
__attribute__((visibility("hidden"))) void* __wrap_realloc(void* ptr, size_t size) {
  return PrivateRealloc(ptr, size);
}
__attribute__((visibility("hidden"))) void* __wrap_calloc(size_t count, size_t size) {
  return PrivateCalloc(count, size);
}
__attribute__((visibility("hidden"))) int __wrap_posix_memalign(void** result, size_t alignment,
                                                               size_t size) {
  return PrivatePosixMemalign(result, alignment, size);
}
__attribute__((visibility("hidden"))) size_t __wrap_malloc_usable_size(void* ptr) {
  return PrivateMallocUsableSize(ptr);
}
__attribute__((visibility("hidden"))) char* __wrap_strdup(const char* s) {
  return PrivateStrdup(s);
}

__attribute__((visibility("hidden"))) void* TavoPlainMalloc(size_t size) {
  return __real_malloc(size);
}
__attribute__((visibility("hidden"))) void TavoPlainFree(void* ptr) { __real_free(ptr); }
__attribute__((visibility("hidden"))) void* TavoPlainRealloc(void* ptr, size_t size) {
  return __real_realloc(ptr, size);
}

}  // extern "C"
