#include "cache/DiskCache.h"

DiskCacheInstanceManager& DiskCacheInstanceManager::Inst() {
  static DiskCacheInstanceManager manager;
  return manager;
}

std::weak_ptr<DiskCache> DiskCacheInstanceManager::GetInstance(const RemoteObjectInfo&, bool) { return {}; }

void DiskCacheInstanceManager::UntrackInstance(const std::string&) {}
