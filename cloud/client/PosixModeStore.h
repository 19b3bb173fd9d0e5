// PosixModeStore: where a cloud file system's metadata cache keeps the
// POSIX mode resolved for each bucket, so that later processes need not
// ask the bucket again. The file system attaches it to its client manager;
// the manager calls it under its own lock from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "cloud/client/Credentials.h"
#include "common/SharePersist/SpRecord.h"

class PosixModeStore {
 public:
  virtual ~PosixModeStore() = default;
  // None when nothing younger than maxAgeMs is stored.
  [[nodiscard]] virtual Credentials::PosixMode GetPosixModeForBucket(const std::string& bucketUri,
                                                                     int64_t maxAgeMs) = 0;
  virtual void SetPosixModeForBucket(const std::string& bucketUri, Credentials::PosixMode mode) = 0;
};

// What a client manager asks of its store, if it has one: a mode no older
// than the expiry period (None without a store), and saving one.
[[nodiscard]] inline Credentials::PosixMode StoredPosixMode(PosixModeStore* store, const std::string& bucketUri) {
  if (!store) return Credentials::PosixMode::None;
  return store->GetPosixModeForBucket(bucketUri, int64_t(ExpiryPeriodMs(100)));
}
inline void SavePosixMode(PosixModeStore* store, const std::string& bucketUri, Credentials::PosixMode mode) {
  if (store) store->SetPosixModeForBucket(bucketUri, mode);
}
