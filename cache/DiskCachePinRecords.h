// The two pin lists the disk cache's store keeps for every process of the
// user: the monitored directories (class 0x103) and the files whose pin
// is in progress (class 0x203). One record per list (little-endian):
// class, size, the value 1, the path count, the size again, then each
// path as a 4-byte length and its bytes; the rest is 0xFF. Sizes grow in
// 16384-byte steps, so most changes rewrite the record in place.
// Pure functions and one store operation per call; any thread (the
// manager serialises each list with its own mutex, the store's write
// session serialises processes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/SharePersist/SpRecord.h"

struct DiskCachePinList {
  uint32_t recordClass;
  const char* keyName;
};
inline constexpr DiskCachePinList kMonitoredDirectoriesList{0x103, "meta:monitored_directoriesV2"};
inline constexpr DiskCachePinList kPinningInProgressList{0x203, "meta:pinning_in_progress"};

[[nodiscard]] SpKey128 PinListKey(const DiskCachePinList& list);
// The record size a list of these paths needs.
[[nodiscard]] uint32_t PinListRecordSize(const std::vector<std::string>& paths);
// The record's bytes, in 8-byte words as the store keeps them.
[[nodiscard]] std::vector<uint64_t> BuildPinListRecord(const DiskCachePinList& list,
                                                       const std::vector<std::string>& paths);
// The paths, or none for a record that is absent, of another class or of
// variant 3, or whose paths run past its size.
[[nodiscard]] std::optional<std::vector<std::string>> DecodePinListRecord(const DiskCachePinList& list,
                                                                          const SpRecordBase* record);

// The list as stored now (empty when it has no record).
[[nodiscard]] std::vector<std::string> ReadPinList(const DiskCachePinList& list);
// Adds or removes one path in one write session; false when the store
// could not keep the change.
bool AddToPinList(const DiskCachePinList& list, const std::string& path);
bool RemoveFromPinList(const DiskCachePinList& list, const std::string& path);
