// The disk cache's two records in its own store, their keys and their
// byte layout (little-endian, transaction id 1, no expiry or owner):
//   usage (class 0x102, key = the object's file key): 48 + 16n bytes,
//     n, block size, n x (block start, use count), 16 spare bytes;
//   regions (class 0x105, key = hash of the object's URI text): 60 + 16n
//     bytes (stored as 64 + 16n), n, block size, state at 32, n x (start,
//     end - start), then the file key the ranges belong to in the first 16
//     of 20 spare bytes: a record loads only for the same file.
// The file key, SpKey128Hash(0x102, URI + "\n" + identity), also names the
// local file, so one object version of one path owns one file.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/SharePersist/SpRecord.h"

inline constexpr uint32_t kDiskCacheUsageClass = 0x102;
inline constexpr uint32_t kDiskCacheRegionsClass = 0x105;
inline constexpr uint64_t kDiskCacheBlockSize = 8388608;

// The cached state of an object, as the pinning code gives it meaning.
enum DiskCacheCachedState : uint32_t {
  kDcNotCached = 0,
  kDcHot = 1,
  kDcUnpinned = 2,
  kDcInProgress = 4,
  kDcPinned = 5,
  kDcParentPinned = 6,
  kDcReset = 8,
  kDcInvalid = 9,  // never stored: the answer of an instance that is not valid
};
[[nodiscard]] const char* DiskCacheCachedStateName(uint32_t state);

// What an object is now: its version tag (the identity its cache file is
// named by) and the ETag that tag was made of, which bytes fetched from
// the cloud must carry to be stored under it.
struct DiskCacheIdentity {
  std::string tag;
  std::string etag;
};

// 32 lower-case hexadecimal digits, the second half first.
[[nodiscard]] std::string SpKey128HexText(const SpKey128& key);

[[nodiscard]] SpKey128 DiskCacheFileKey(const std::string& uri, const std::string& identity);
[[nodiscard]] SpKey128 DiskCacheRegionsKey(const std::string& uri);

// Block start -> use count, or start -> end minus start.
using DiskCacheCounts = std::map<uint64_t, uint64_t>;

struct DiskCacheRegionsSnapshot {
  DiskCacheCounts entries;  // start -> end minus start, ascending
  uint64_t blockSize = kDiskCacheBlockSize;
  uint32_t state = kDcNotCached;
  SpKey128 fileKey;
};

// A record's bytes, ready for the store (the size word is the record's own).
using DiskCacheRecordBytes = std::vector<uint64_t>;
// state: the object's cached state, kept in the usage record's first
// spare word, so a usage monitor that finds only the file knows whether it
// is pinned or being fetched.
[[nodiscard]] DiskCacheRecordBytes BuildUsageRecord(const DiskCacheCounts& usage, uint64_t blockSize,
                                                    uint32_t state = kDcNotCached);
[[nodiscard]] DiskCacheRecordBytes BuildRegionsRecord(const DiskCacheRegionsSnapshot& snapshot);
[[nodiscard]] inline const SpRecordBase* RecordBase(const DiskCacheRecordBytes& bytes) {
  return reinterpret_cast<const SpRecordBase*>(bytes.data());
}

// The decoded record, or none when record is null, of another class, of
// variant 3, or shorter than its entry count claims. Two entries with the
// same start: the first wins.
[[nodiscard]] std::optional<DiskCacheCounts> DecodeUsageRecord(const SpRecordBase* record);
// The state a usage record keeps (0 for records written before it did).
[[nodiscard]] uint32_t DecodeUsageState(const SpRecordBase* record);
[[nodiscard]] std::optional<DiskCacheRegionsSnapshot> DecodeRegionsRecord(const SpRecordBase* record);
