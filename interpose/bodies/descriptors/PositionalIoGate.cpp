#include "interpose/bodies/descriptors/PositionalIoGate.h"

namespace {
// Built by this unit's static initialiser, before any program thread can
// write through a descriptor of ours; destroyed at exit.
PositionalIoGate g_gate;
}  // namespace

PositionalIoGate& PositionalIoGate::Instance() { return g_gate; }

void PositionalIoGate::Acquire(int fd) {
  std::unique_lock<std::recursive_mutex> guard(mutex_);
  if (busy_.insert(fd).second) return;
  ++waiters_[fd];
  released_.wait(guard, [&] { return busy_.insert(fd).second; });
  if (--waiters_[fd] == 0) waiters_.erase(fd);
}

void PositionalIoGate::Release(int fd) {
  std::lock_guard<std::recursive_mutex> guard(mutex_);
  busy_.erase(fd);
  if (waiters_.count(fd)) released_.notify_all();
}
