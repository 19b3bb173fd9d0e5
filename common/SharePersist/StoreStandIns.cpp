#include "common/SharePersist/StoreStandIns.h"

#include <atomic>

#include "common/EnvMap.h"

namespace {

std::atomic<const char*> g_cacheHomeList{"/tavodb/;/dev/shm/"};

std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s += '/';
  return s;
}

}  // namespace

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
