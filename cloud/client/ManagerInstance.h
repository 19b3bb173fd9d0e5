// ManagerInstance<Manager>: the process-wide instance of one cloud's client
// manager. Inst creates it on first use under GetCloudGlobalMutex and
// publishes it with an atomic exchange, so that afterwards a lookup costs
// one atomic load from any thread; a constructor that throws publishes
// nothing. Shutdown marks it shutting down (stopping its background
// worker) and, when asked, destroys it. In a forked child DropInChild abandons the parent's
// instance untouched (its locks, clients and connections belong to the
// parent) and the next Inst builds a fresh one.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "cloud/client/CloudGlobalMutex.h"

template <class Manager>
class ManagerInstance {
 public:
  [[nodiscard]] static Manager& Inst() {
    if (Manager* manager = instance_.load(std::memory_order_acquire)) return *manager;
    std::lock_guard<std::mutex> guard(GetCloudGlobalMutex());
    if (Manager* manager = instance_.load(std::memory_order_acquire)) return *manager;
    auto manager = std::make_unique<Manager>();
    Manager& made = *manager;
    (void)instance_.exchange(manager.release(), std::memory_order_acq_rel);  // was null: under the mutex
    return made;
  }

  // Null when none exists; never creates one.
  [[nodiscard]] static Manager* InstIfExists() { return instance_.load(std::memory_order_acquire); }

  static void Shutdown(bool destroy) {
    if (Manager* manager = instance_.load(std::memory_order_acquire)) manager->Shutdown();
    if (!destroy) return;
    // The manager's destructor waits for the POSIX-mode saves queued for it.
    delete instance_.exchange(nullptr, std::memory_order_acq_rel);
  }

  static void DropInChild() {
    (void)instance_.exchange(nullptr, std::memory_order_acq_rel);  // deliberately leaked
  }

 private:
  static inline std::atomic<Manager*> instance_{nullptr};
};
