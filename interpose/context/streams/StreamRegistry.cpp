#include "interpose/context/streams/StreamRegistry.h"

void StreamRegistry::RegisterStream(FILE* stream, bool onHandle) {
  if (!stream) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.emplace(stream, onHandle);
}

void StreamRegistry::UnregisterStream(FILE* stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  UnregisterStreamHeld(stream);
}

void StreamRegistry::UnregisterStreamHeld(FILE* stream) { entries_.erase(stream); }

StreamRegistry::Entries StreamRegistry::SnapshotStreamRegistry() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

int StreamRegistry::FlushOrdinaryStreams(const std::function<int(FILE*)>& flush,
                                         const std::function<int()>& flushStdout) {
  std::lock_guard<std::mutex> lock(mutex_);
  int result = 0;
  for (const auto& [stream, onHandle] : entries_)
    if (!onHandle) result |= flush(stream);
  return result | flushStdout();
}

void StreamRegistry::CloseHandleStreams(const std::function<void(FILE*)>& close) {
  std::unique_lock<std::mutex> lock(mutex_);
  Entries copied = entries_;
  for (const auto& [stream, onHandle] : copied) {
    UnregisterStreamHeld(stream);
    if (!onHandle) continue;
    lock.unlock();
    close(stream);
    lock.lock();
  }
}
