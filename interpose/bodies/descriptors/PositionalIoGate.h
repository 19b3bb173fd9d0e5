// PositionalIoGate: one positional write at a time per descriptor of ours.
// A thread that finds its descriptor busy sleeps until the running write
// releases it; different descriptors never wait for each other, even on
// one handle. The mutex guards only the busy set and the waiter counts and
// is never held across a write. Process-wide; any thread.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

class PositionalIoGate {
 public:
  void Acquire(int fd);
  void Release(int fd);

  // The process's gate.
  static PositionalIoGate& Instance();

 private:
  std::condition_variable_any released_;
  std::recursive_mutex mutex_;
  std::set<int> busy_;
  std::map<int, int> waiters_;
};

// Holds the gate for one descriptor for one scope.
class PositionalIoScope {
 public:
  explicit PositionalIoScope(int fd) : fd_(fd) { PositionalIoGate::Instance().Acquire(fd_); }
  ~PositionalIoScope() { PositionalIoGate::Instance().Release(fd_); }
  PositionalIoScope(const PositionalIoScope&) = delete;
  PositionalIoScope& operator=(const PositionalIoScope&) = delete;

 private:
  int fd_;
};
