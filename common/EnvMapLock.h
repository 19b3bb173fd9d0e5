// The environment map's lock, shared by its implementation files only.
// A thread that holds the mutex from the fork prepare handler (the owner)
// does not lock again.
#pragma once

#include <pthread.h>

#include "common/EnvMap.h"
#include "libc/ThreadId.h"

// Every operation on the map runs under its mutex, except in the thread
// that took the mutex in the fork prepare handler: fork handlers that run
// after it in that thread may still read and change the map.
class EnvMap::Lock {
 public:
  explicit Lock(EnvMap& map) : map_(map), tid_(ThreadId()) {
    locked_ = map_.owner_.load(std::memory_order_acquire) != tid_;
    if (locked_) pthread_mutex_lock(&map_.mutex_);
  }
  ~Lock() {
    if (locked_) pthread_mutex_unlock(&map_.mutex_);
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  int tid() const { return tid_; }
  static int ThreadId() { return tavo::real::CurrentThreadId(); }

 private:
  EnvMap& map_;
  int tid_;
  bool locked_;
};

