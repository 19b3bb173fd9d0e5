// RecursiveMutex: the re-entrant lock of the tracer code. The owning thread
// may lock it again and must unlock it as often as it locked it. Misuse (an
// unlock with no hold, or by a thread that does not own it) is reported on
// standard error and the program goes on. The owner is read and exchanged
// atomically so that the re-entry test takes no lock; only the owner
// changes the count. The fork handlers of the wait emulation hold the
// registered instances across fork and reset them in the child.
#pragma once

#include <pthread.h>

#include <atomic>

class RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void Lock();
  void Unlock();
  bool OwnedByCaller() const { return owner_.load() == pthread_self(); }
  int Count() const { return count_; }

  // For a fork child: the threads that held the lock are gone. Reports
  // when nobody held it (the prepare handler should have), then leaves it
  // free.
  void ResetInForkChild();

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
  std::atomic<pthread_t> owner_{0};
  int count_ = 0;
};

// Holds a RecursiveMutex for a scope.
class RecursiveMutexGuard {
 public:
  explicit RecursiveMutexGuard(RecursiveMutex& mutex) : mutex_(&mutex), held_(true) { mutex.Lock(); }
  ~RecursiveMutexGuard() {
    if (held_) mutex_->Unlock();
  }
  RecursiveMutexGuard(const RecursiveMutexGuard&) = delete;
  RecursiveMutexGuard& operator=(const RecursiveMutexGuard&) = delete;

 private:
  RecursiveMutex* mutex_;
  bool held_;
};
