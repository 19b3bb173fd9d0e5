// Re-entry registry of the extended-attribute stubs. Other objects often wrap
// getxattr and friends and forward through the global scope, which leads
// back into preload's export; calling on through dlsym(RTLD_NEXT) would then
// loop. The registry notices a thread entering the same stub slot a second
// time while its first call is still running, and re-points the slot to the
// next definition past the object that looped back.
// Thread-safe; the mutex is held only inside Enter and Leave, never across
// the real call. Usable during and after static destruction (a never-freed
// replacement registry takes over).
#pragma once

#include <pthread.h>

#include <atomic>
#include <map>

#include "libc/PrivateAlloc.h"

namespace tavo::real {

template <typename T>
struct PrivateAllocator {
  using value_type = T;
  PrivateAllocator() = default;
  template <typename U>
  PrivateAllocator(const PrivateAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(PrivateMalloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { PrivateFree(p); }
  friend bool operator==(const PrivateAllocator&, const PrivateAllocator&) { return true; }
};

class ReentryRegistry {
 public:
  static ReentryRegistry& Instance();

  // Returns the caller's thread id, its scope token.
  int Enter(std::atomic<void*>* slot, const char* name);
  void Leave(int token);
  static void LeaveScope(int token) noexcept;

  ReentryRegistry() = default;
  ~ReentryRegistry();

 private:
  using Entry = std::pair<const int, std::atomic<void*>*>;
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::map<int, std::atomic<void*>*, std::less<int>, PrivateAllocator<Entry>> entries_;
};

// Re-points a slot to the next loaded object's definition of name; leaves it
// unchanged when the object cannot be identified or nothing later defines it.
void ResolveNextDefinition(std::atomic<void*>* slot, const char* name);

// The scope the generated attribute stubs put around their real call.
class ReentryScope {
 public:
  explicit ReentryScope(int slot);
  ~ReentryScope() { ReentryRegistry::LeaveScope(token_); }
  ReentryScope(const ReentryScope&) = delete;
  ReentryScope& operator=(const ReentryScope&) = delete;

 private:
  int token_;
};

}  // namespace tavo::real
