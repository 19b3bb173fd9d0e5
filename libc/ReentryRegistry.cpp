#include "libc/ReentryRegistry.h"

#include <dlfcn.h>
#include <link.h>

#include <new>

#include "libc/ThreadId.h"
#include "libc/Resolver.h"

namespace tavo::real {

namespace {

// 1 while the registry lives, 2 once its exit-time destructor has run.
std::atomic<int> gRegistryLife{0};
std::atomic<ReentryRegistry*> gReplacement{nullptr};

class MutexLock {
 public:
  explicit MutexLock(pthread_mutex_t& m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexLock() { pthread_mutex_unlock(&m_); }

 private:
  pthread_mutex_t& m_;
};

// Looks name up in one loaded object without loading anything.
void* LookupIn(const char* path, const char* name, int flags) {
  void* handle = dlopen(path, flags | RTLD_NOLOAD | RTLD_LAZY);
  if (!handle) return nullptr;
  void* fn = dlsym(handle, name);
  dlclose(handle);
  return fn;
}

}  // namespace

ReentryRegistry& ReentryRegistry::Instance() {
  if (gRegistryLife.load(std::memory_order_acquire) == 2) {
    // Stubs called during and after static destruction.
    ReentryRegistry* r = gReplacement.load(std::memory_order_acquire);
    if (!r) {
      auto* fresh = new (PrivateMalloc(sizeof(ReentryRegistry))) ReentryRegistry;
      if (gReplacement.compare_exchange_strong(r, fresh))
        r = fresh;
      else
        PrivateFree(fresh);  // another thread won; never used
    }
    return *r;
  }
  static ReentryRegistry registry;
  gRegistryLife.store(1, std::memory_order_release);
  return registry;
}

ReentryRegistry::~ReentryRegistry() {
  if (this != gReplacement.load(std::memory_order_relaxed))
    gRegistryLife.store(2, std::memory_order_release);
}

int ReentryRegistry::Enter(std::atomic<void*>* slot, const char* name) {
  MutexLock lock(mutex_);
  int tid = CurrentThreadId();
  auto [it, inserted] = entries_.try_emplace(tid, nullptr);
  if (!inserted && it->second == slot)
    ResolveNextDefinition(slot, name);
  else
    it->second = slot;
  return tid;
}

void ReentryRegistry::Leave(int token) {
  MutexLock lock(mutex_);
  entries_.erase(token);  // a nested scope already removed it: nothing to do
}

void ReentryRegistry::LeaveScope(int token) noexcept { Instance().Leave(token); }

void ResolveNextDefinition(std::atomic<void*>* slot, const char* name) {
  void* current = slot->load(std::memory_order_relaxed);
  Dl_info info;
  link_map* object = nullptr;
  if (!current || !dladdr1(current, &info, reinterpret_cast<void**>(&object), RTLD_DL_LINKMAP) ||
      !object)
    return;
  // The defining object's own scope first: it may bind the name elsewhere.
  void* handle = dlopen(object->l_name, RTLD_GLOBAL | RTLD_NOLOAD | RTLD_LAZY);
  if (handle) {
    void* fn = dlsym(handle, name);
    dlclose(handle);
    if (fn != current) {
      slot->store(fn, std::memory_order_relaxed);
      return;
    }
  }
  for (link_map* next = object->l_next; next; next = next->l_next) {
    void* fn = LookupIn(next->l_name, name, 0);
    if (fn && fn != current) {
      slot->store(fn, std::memory_order_relaxed);
      return;
    }
  }
}

ReentryScope::ReentryScope(int slot)
    : token_(ReentryRegistry::Instance().Enter(&gRealFunctionTable.slots[slot],
                                               RealFunctionName(slot))) {}

}  // namespace tavo::real
