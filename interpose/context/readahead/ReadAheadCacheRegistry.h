// ReadAheadCacheRegistry: the context's read-ahead object caches, one per
// caller id (the id a host program's caller-id function gives, else the
// process id), present while the "fileprefetch" option is on. A cache is
// made on first use and dropped once it is old (ReadAheadHistoryPrune);
// the last holder destroys it. Any thread; mutex_ is released before a
// cache is called.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "interpose/context/readahead/FileOrderDetection.h"
#include "interpose/context/readahead/ReadAheadObjLevelCache.h"

class ReadAheadCacheRegistry {
 public:
  // The source must outlive the registry and every cache it hands out.
  explicit ReadAheadCacheRegistry(ReadAheadSource* source, int64_t createdUs = NowUs());

  [[nodiscard]] std::shared_ptr<ReadAheadObjLevelCache> GetOrCreate(int32_t callerId, int64_t nowUs = NowUs());
  [[nodiscard]] size_t Size();
  [[nodiscard]] static int64_t NowUs();

 private:
  ReadAheadSource* source_;
  std::mutex mutex_;
  std::unordered_map<int32_t, std::shared_ptr<ReadAheadObjLevelCache>> caches_;
  std::vector<ReadAheadRegistration> registrations_;
  int64_t created_;
};
