// PosixModeStore: where a cloud file system's metadata cache keeps the
// POSIX mode resolved for each bucket, so that later processes need not
// ask the bucket again. The file system attaches it to its client manager;
// the manager calls it under its own lock from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/client/Credentials.h"

class PosixModeStore {
 public:
  virtual ~PosixModeStore() = default;
  // None when nothing younger than maxAgeMs is stored.
  [[nodiscard]] virtual Credentials::PosixMode GetPosixModeForBucket(const std::string& bucketUri,
                                                                     int64_t maxAgeMs) = 0;
  virtual void SetPosixModeForBucket(const std::string& bucketUri, Credentials::PosixMode mode) = 0;
};
