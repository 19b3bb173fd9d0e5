// Local stand-ins for runtime services that other engineers are building in
// parallel. Each is the smallest form the store needs; on merge they switch
// over to the real ones (RWLock in common/RWLock.h, the cache-home option of
// GlobalOptions, GetCacheHomeDir of the folder services).
#pragma once

#include <pthread.h>

#include <string>

// Stand-in for RWLock: a pthread read-write lock whose failures are reported
// on standard error and otherwise ignored (the caller goes on).
class StoreStandInRWLock {
 public:
  StoreStandInRWLock();
  StoreStandInRWLock(const StoreStandInRWLock&) = delete;
  StoreStandInRWLock& operator=(const StoreStandInRWLock&) = delete;
  void LockShared();
  void LockExclusive();
  void Unlock();

 private:
  pthread_rwlock_t lock_;
};

// Stand-in for the options' cache-home folder list ("/tavodb/;/dev/shm/"
// by default). The pointer is borrowed; the setter is what the runtime
// settings call.
const char* StoreStandInCacheHomeList();
void StoreStandInSetCacheHomeList(const char* list);

// Stand-in for GetCacheHomeDir: $XDG_CACHE_HOME/tavo/, else
// $HOME/.cache/tavo/, else "/tmp/tavo/"; always ends in '/'.
std::string StoreStandInCacheHomeDir();
