// PerProcess<T>: one T for the process that uses it, made at its first
// use. A child forked from it makes a T of its own at its first use there:
// the parent's threads do not run in the child, and a lock another thread
// held at the fork stays held. A T is never destroyed, as threads may still
// use it while the process exits; a child leaves its parent's copy alone.
// Thread-safe.
#pragma once

#include <unistd.h>

#include <atomic>

namespace tavo {

template <typename T>
class PerProcess {
 public:
  [[nodiscard]] T& Get() {
    Slot* slot = current_.load(std::memory_order_acquire);
    while (!slot || slot->pid != getpid()) {
      auto* fresh = new Slot;
      if (current_.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) return fresh->value;
      delete fresh;  // another thread of this process made its T first
    }
    return slot->value;
  }

 private:
  struct Slot {
    pid_t pid = getpid();
    T value;
  };
  std::atomic<Slot*> current_{nullptr};
};

}  // namespace tavo
