// The global operator new and delete of preload: every C++ allocation of
// the library comes from the private allocator, never from the program's
// malloc. Not exported, so the program keeps its own operators. Preload
// only: the sanitizer builds keep their allocator's operators.
#include <cstddef>
#include <cstdint>
#include <new>

#include "libc/PrivateAlloc.h"
#include "libc/RealFunctions.h"

namespace {

void* Allocate(const char* what, size_t size) {
  void* p = PrivateMalloc(size ? size : 1);
  if (!p) real_fprintf(stderr, "[tavo] %s: Failed to allocate %lld bytes\n", what, static_cast<long long>(size));
  return p;
}

void* AllocateOrThrow(const char* what, size_t size) {
  void* p = Allocate(what, size);
  if (!p) throw std::bad_alloc();
  return p;
}

// Over-aligned blocks: the private allocator gives 16-byte alignment, so
// the block is over-allocated and the address malloc returned is kept in
// the word before the aligned address.
void* AllocateAligned(const char* what, size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  if (align < alignof(std::max_align_t)) return Allocate(what, size);
  size_t total = size + align + sizeof(void*);
  if (total < size) {  // overflow
    real_fprintf(stderr, "[tavo] %s: Failed to allocate %lld bytes\n", what, static_cast<long long>(size));
    return nullptr;
  }
  void* raw = Allocate(what, total);
  if (!raw) return nullptr;
  uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + align - 1) & ~(align - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void FreeAligned(void* p, std::align_val_t alignment) {
  if (!p) return;
  if (static_cast<size_t>(alignment) < alignof(std::max_align_t)) {
    PrivateFree(p);
  } else {
    PrivateFree(reinterpret_cast<void**>(p)[-1]);
  }
}

void* AlignedOrThrow(const char* what, size_t size, std::align_val_t alignment) {
  void* p = AllocateAligned(what, size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return AllocateOrThrow("operator new", size); }
void* operator new[](size_t size) { return AllocateOrThrow("operator new[]", size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate("operator new", size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate("operator new[]", size); }
void* operator new(size_t size, std::align_val_t a) { return AlignedOrThrow("operator new", size, a); }
void* operator new[](size_t size, std::align_val_t a) { return AlignedOrThrow("operator new[]", size, a); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned("operator new", size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned("operator new[]", size, a);
}

void operator delete(void* p) noexcept { PrivateFree(p); }
void operator delete[](void* p) noexcept { PrivateFree(p); }
void operator delete(void* p, size_t) noexcept { PrivateFree(p); }
void operator delete[](void* p, size_t) noexcept { PrivateFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { PrivateFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { PrivateFree(p); }
void operator delete(void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { FreeAligned(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { FreeAligned(p, a); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { FreeAligned(p, a); }
