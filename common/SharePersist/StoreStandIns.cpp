#include "common/SharePersist/StoreStandIns.h"

#include <atomic>
#include <cstring>

#include "common/EnvMap.h"
#include "interpose/runtime/RealFunctions.h"

namespace {

void Report(const char* what, int rc) {
  real_fprintf(stderr, "ERROR: %s failed - %s\n", what, strerror(rc));
  real_fprintf(stderr, "ERROR: breakpoint encountered\n");
}

std::atomic<const char*> g_cacheHomeList{"/tavodb/;/dev/shm/"};

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

StoreStandInRWLock::StoreStandInRWLock() {
  int rc = pthread_rwlock_init(&lock_, nullptr);
  if (rc != 0) real_fprintf(stderr, "WARN: RWLock::RWLock - could not initialise lock: %s\n", strerror(rc));
}

void StoreStandInRWLock::LockShared() {
  if (int rc = pthread_rwlock_rdlock(&lock_)) Report("pthread_rwlock_rdlock", rc);
}
void StoreStandInRWLock::LockExclusive() {
  if (int rc = pthread_rwlock_wrlock(&lock_)) Report("pthread_rwlock_wrlock", rc);
}
void StoreStandInRWLock::Unlock() {
  if (int rc = pthread_rwlock_unlock(&lock_)) Report("pthread_rwlock_unlock", rc);
}

const char* StoreStandInCacheHomeList() { return g_cacheHomeList.load(); }
void StoreStandInSetCacheHomeList(const char* list) {
  if (list) g_cacheHomeList.store(list);
}

std::string StoreStandInCacheHomeDir() {
  const char* xdg = GetEnv("XDG_CACHE_HOME");
  if (xdg && *xdg) return WithSlash(xdg) + "tavo/";
  const char* home = GetEnv("HOME");
  if (home && *home) return WithSlash(home) + ".cache/tavo/";
  return "/tmp/tavo/";
}
