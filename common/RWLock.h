// RWLock: the system's read-write lock, one process-private POSIX
// read-write lock. It never throws: a failing pthread call is reported on
// standard error (through the real_ stubs, never the program's stdio
// state) and the caller goes on. The guards never run their section
// without the lock: a failed acquisition that cannot succeed by waiting
// ends the process after the report.
//
// Readers share, a writer excludes everyone; a thread must not take the
// lock again while it holds it for writing. Does not allocate.
#pragma once

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>

#include <cerrno>
#include <cstdlib>

#include "libc/RealFunctions.h"

// Writes "ERROR: breakpoint encountered\n" to standard error and returns;
// it stands where a debugging build would stop in a debugger.
void ReportBreakpoint();

class RWLock {
 public:
  RWLock() {
    if (int rc = pthread_rwlock_init(&lock_, nullptr)) {
      Report("WARN: RWLock::RWLock - could not initialise lock: %s\n", rc, false);
    }
  }
  ~RWLock() {
    if (int rc = pthread_rwlock_destroy(&lock_)) {
      Report("WARN: RWLock::~RWLock - could not destroy lock: %s\n", rc, false);
    }
  }
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  // Each returns 0 or the pthread error number, after reporting it.
  [[nodiscard]] int ReadLock() {
    int rc = pthread_rwlock_rdlock(&lock_);
    if (rc) Report("ERROR: pthread_rwlock_rdlock failed - %s\n", rc, true);
    return rc;
  }
  [[nodiscard]] int WriteLock() {
    int rc = pthread_rwlock_wrlock(&lock_);
    if (rc) Report("ERROR: pthread_rwlock_wrlock failed - %s\n", rc, true);
    return rc;
  }
  int Unlock() {
    int rc = pthread_rwlock_unlock(&lock_);
    if (rc) Report("ERROR: pthread_rwlock_unlock failed - %s\n", rc, true);
    return rc;
  }

 private:
  static void Report(const char* format, int rc, bool breakpoint) {
    char text[128];
    real_fprintf(stderr, format, strerror_r(rc, text, sizeof text));
    if (breakpoint) ReportBreakpoint();
  }

  pthread_rwlock_t lock_;
};

// Holds the lock for its scope (shared for RWLockReadGuard, exclusive for
// RWLockWriteGuard); a null lock makes it do nothing. EAGAIN (too many
// readers) clears when readers leave and is waited out; any other failure
// (EDEADLK: the thread already holds the lock for writing) cannot, and
// running the section unlocked would corrupt what the lock protects, so
// the process ends after the report.
template <int (RWLock::*Acquire)()>
class RWLockScopedGuard {
 public:
  explicit RWLockScopedGuard(RWLock* lock) : lock_(lock) {
    if (!lock_) return;
    for (;;) {
      int rc = (lock_->*Acquire)();
      if (rc == 0) return;
      if (rc != EAGAIN) abort();
      sched_yield();
    }
  }
  explicit RWLockScopedGuard(RWLock& lock) : RWLockScopedGuard(&lock) {}
  ~RWLockScopedGuard() {
    if (lock_) lock_->Unlock();
  }
  RWLockScopedGuard(const RWLockScopedGuard&) = delete;
  RWLockScopedGuard& operator=(const RWLockScopedGuard&) = delete;

 private:
  RWLock* lock_;
};

using RWLockReadGuard = RWLockScopedGuard<&RWLock::ReadLock>;
using RWLockWriteGuard = RWLockScopedGuard<&RWLock::WriteLock>;
