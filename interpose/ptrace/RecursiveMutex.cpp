#include "interpose/ptrace/RecursiveMutex.h"

#include <unistd.h>

#include <cstdio>

#include "libc/ThreadId.h"

namespace {

void ReportMisuse(const char* format, const void* object) {
  int pid = getpid();
  int tid = tavo::real::CurrentThreadId();
  fprintf(stderr, format, pid, pid, tid, tid, object);
}

}  // namespace

void RecursiveMutex::Lock() {
  if (OwnedByCaller()) {
    ++count_;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.exchange(pthread_self());
  count_ = 1;
}

void RecursiveMutex::Unlock() {
  if (count_ == 0) {
    ReportMisuse("Trying to unlock when count is zero! Pid %i 0x%x Tid %i 0x%x. Object %p\n", this);
    return;
  }
  if (!OwnedByCaller()) {
    ReportMisuse("Trying to unlock when owner mismatch! My Pid %i 0x%x Tid %i 0x%x. Object %p. \n",
                 this);
  }
  if (count_-- == 1) {
    owner_.exchange(0);
    pthread_mutex_unlock(&mutex_);
  }
}

void RecursiveMutex::ResetInForkChild() {
  if (count_ == 0) {
    ReportMisuse("Trying to unlock all when count is zero! Pid %i 0x%x Tid %i 0x%x. Object %p\n",
                 this);
  }
  count_ = 0;
  owner_.exchange(0);
  // The holder may be a thread that does not exist here; a fresh mutex is
  // the only sound way to free it.
  mutex_ = PTHREAD_MUTEX_INITIALIZER;
}
