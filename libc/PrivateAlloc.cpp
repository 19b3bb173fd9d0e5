#include "libc/PrivateAlloc.h"

#include <malloc.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "libc/LibcInternals.h"
#include "libc/RealFunctions.h"

namespace {

[[noreturn]] void AllocationFailed(const char* name, size_t size) {
  real_fprintf(stderr, "[tavo] %s: Failed to allocate %lld bytes\n", name,
               static_cast<long long>(size));
  throw std::bad_alloc();
}

void* Checked(void* block, const char* name, size_t size) {
  if (!block) [[unlikely]]
    AllocationFailed(name, size);
  return block;
}

}  // namespace

// Under the sanitizers the C library's internal allocator would hide our
// memory from them; the sanitizer builds use the ordinary allocator instead.
#if defined(__SANITIZE_ADDRESS__)
#define TAVO_HEAP(libc_name, std_call) std_call
#else
#define TAVO_HEAP(libc_name, std_call) libc_name
#endif

void* PrivateMalloc(size_t size) {
  return Checked(TAVO_HEAP(__libc_malloc, std::malloc)(size), "malloc", size);
}
void PrivateFree(void* ptr) {
  if (ptr) TAVO_HEAP(__libc_free, std::free)(ptr);
}
void* PrivateRealloc(void* ptr, size_t size) {
  return Checked(TAVO_HEAP(__libc_realloc, std::realloc)(ptr, size), "realloc", size);
}
void* PrivateCalloc(size_t count, size_t size) {
  // The message names the element size, not the product.
  return Checked(TAVO_HEAP(__libc_calloc, std::calloc)(count, size), "calloc", size);
}
// memalign, valloc and pvalloc are not wrapped, so the plain names serve
// the sanitizer builds only.
void* PrivateMemalign(size_t alignment, size_t size) {
  return Checked(TAVO_HEAP(__libc_memalign, memalign)(alignment, size), "memalign", size);
}
void* PrivateAlignedAlloc(size_t alignment, size_t size) {
  return Checked(TAVO_HEAP(__libc_memalign, memalign)(alignment, size), "aligned_alloc", size);
}
void* PrivateValloc(size_t size) {
  return Checked(TAVO_HEAP(__libc_valloc, valloc)(size), "valloc", size);
}
void* PrivatePvalloc(size_t size) {
  return Checked(TAVO_HEAP(__libc_pvalloc, pvalloc)(size), "valloc", size);
}
int PrivatePosixMemalign(void** result, size_t alignment, size_t size) {
  if (!result) return 14;  // EFAULT, as the C library's posix_memalign numbers it
  *result = Checked(TAVO_HEAP(__libc_memalign, memalign)(alignment, size), "aligned_alloc", size);
  return 0;
}
size_t PrivateMallocUsableSize(void* ptr) { return malloc_usable_size(ptr); }
char* PrivateStrdup(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s) + 1;
  return static_cast<char*>(std::memcpy(PrivateMalloc(n), s, n));
}

// Inside preload the plain names are wrapped onto the private heap; the
// preload build supplies these two to reach the unwrapped malloc and free.
extern "C" [[gnu::weak]] void* TavoPlainMalloc(size_t);
extern "C" [[gnu::weak]] void TavoPlainFree(void*);
extern "C" [[gnu::weak]] void* TavoPlainRealloc(void*, size_t);

void* PlainMalloc(size_t size) { return TavoPlainMalloc ? TavoPlainMalloc(size) : std::malloc(size); }
void* PlainRealloc(void* ptr, size_t size) {
  return TavoPlainRealloc ? TavoPlainRealloc(ptr, size) : std::realloc(ptr, size);
}
void PlainFree(void* ptr) {
  if (TavoPlainFree)
    TavoPlainFree(ptr);
  else
    std::free(ptr);
}
