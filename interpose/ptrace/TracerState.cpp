#include "interpose/ptrace/TracerState.h"

#include <condition_variable>
#include <mutex>
#include <vector>

#include "interpose/ptrace/PTraceDispatcher.h"
#include "interpose/ptrace/wait/SharedWaiter.h"

namespace {

RecursiveMutex gTracerEventLock;
RecursiveMutex gThreadGroupLock;
// The event lock first: the fork handlers take them in this order.
[[maybe_unused]] const int kForkLocksRegistered = [] {
  (void)nsw::SharedWaiter::RegisterForkLock(&gTracerEventLock);
  return nsw::SharedWaiter::RegisterForkLock(&gThreadGroupLock);
}();

// Never destroyed: tracer threads may still broadcast while the process
// exits.
struct Counter {
  std::mutex mutex;
  std::condition_variable cond;
  uint64_t value = 0;
};
Counter& TheCounter() {
  static auto* counter = new Counter;
  return *counter;
}

std::map<int32_t, int32_t>& Table() {
  static auto* table = new std::map<int32_t, int32_t>;
  return *table;
}

}  // namespace

RecursiveMutex& TracerEventLock() { return gTracerEventLock; }
RecursiveMutex& ThreadGroupLock() { return gThreadGroupLock; }

void TracerEventCounter::Broadcast() {
  Counter& counter = TheCounter();
  std::lock_guard<std::mutex> hold(counter.mutex);
  ++counter.value;
  counter.cond.notify_all();
}

uint64_t TracerEventCounter::Value() {
  Counter& counter = TheCounter();
  std::lock_guard<std::mutex> hold(counter.mutex);
  return counter.value;
}

int32_t ThreadGroupTable::Lookup(int32_t task) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  auto found = Table().find(task);
  return found == Table().end() ? 0 : found->second;
}

void ThreadGroupTable::Set(int32_t task, int32_t value) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  Table()[task] = value;
}

void ThreadGroupTable::Add(int32_t task, int32_t delta) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  Table()[task] += delta;
}

std::vector<int32_t> ThreadGroupTable::ThreadsOf(int32_t pid) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  std::vector<int32_t> threads;
  for (const auto& [task, value] : Table()) {
    if (value == pid) threads.push_back(task);
  }
  return threads;
}

int32_t ThreadGroupTable::LiveTaskCount(int32_t task) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  int32_t value = Lookup(task);
  return value <= 0 ? -value : -Lookup(value);
}

void ThreadGroupTable::ReleaseProcess(int32_t pid, PTraceDispatcher* dispatcher) {
  RecursiveMutexGuard hold(gThreadGroupLock);
  if (Lookup(pid) >= 0) return;
  for (const auto& [task, value] : Table()) {
    if (task == pid || value == pid) dispatcher->DropRegistrations(task, true, true);
  }
  Table()[pid] = 0;
}

void ThreadGroupTable::ClearForTest() {
  RecursiveMutexGuard hold(gThreadGroupLock);
  Table().clear();
}
