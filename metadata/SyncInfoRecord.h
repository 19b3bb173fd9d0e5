// SyncInfoRecord: what the change-notification code keeps per bucket from
// the bucket's sync-info object: the text it mixes into the bucket's hash
// and the bucket's seed. A value type; its owner serialises access.
#pragma once

#include <string>

struct SyncInfoRecord {
  std::string hashInput;
  std::string seed;

  SyncInfoRecord() = default;
  SyncInfoRecord(const SyncInfoRecord&) = default;
  SyncInfoRecord& operator=(const SyncInfoRecord&) = default;
  SyncInfoRecord(SyncInfoRecord&& other) noexcept { MoveAssign(other); }
  SyncInfoRecord& operator=(SyncInfoRecord&& other) noexcept { return MoveAssign(other); }

  // Takes both texts over; the source is left with two empty strings.
  SyncInfoRecord& MoveAssign(SyncInfoRecord& source) noexcept {
    if (this == &source) return *this;
    hashInput = std::move(source.hashInput);
    seed = std::move(source.seed);
    source.hashInput.clear();
    source.seed.clear();
    return *this;
  }
};
