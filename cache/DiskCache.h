// DiskCache: the object's third-tier cache, a local file of cached regions
// of one object; DiskCacheInstanceManager keeps the live instance of each
// object. Until the disk cache is built, the manager has no instances, so
// every lookup is a miss; the interface is the one the readers use.
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "read/RemoteObjectInfo.h"

class DiskCache {
 public:
  // Every instance caches in blocks of 8 MiB.
  static constexpr uint64_t kBlockSize = 8388608;

  virtual ~DiskCache() = default;
  // Copies the cached bytes of [offset, offset + length) that the region
  // holding offset has; 0 when none.
  virtual uint64_t Read(char* buffer, uint64_t offset, uint64_t length) = 0;
  // Forgets the instance's regions; it initialises again on next use.
  virtual void DeInit() = 0;
};

class DiskCacheInstanceManager {
 public:
  static DiskCacheInstanceManager& Inst();
  // The object's live instance, made when none is; empty when the disk
  // cache is off.
  std::weak_ptr<DiskCache> GetInstance(const RemoteObjectInfo& info, bool background);
  // Forgets the live instance of the object with that URI text.
  void UntrackInstance(const std::string& uri);
};
