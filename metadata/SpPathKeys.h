// SpPathKeys: the handle through which file systems, write files and the
// upload engine change or query one path's persistent records without
// knowing how records are keyed: sizes and times after writing, mode,
// owner, times, entity tags, user metadata, request flags, the writer lock
// and the size of a file whose upload still runs. Every change goes through
// the record map's operations, so the record rules stay in one place.
//
// A value: copying it copies the keys and the path. The map is not owned;
// without one (no metadata cache) the record operations do nothing and
// return their neutral result (no pending size: -1).
// Any thread may use a handle; the map serialises what needs it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "metadata/CommonCacheMetadataMap.h"

class SpPathKeys {
 public:
  SpPathKeys(CommonCacheMetadataMap* map, std::string path);

  // The time (0, 0) takes the system clock at millisecond resolution;
  // returns the (seconds, nanoseconds) used.
  std::pair<int64_t, int64_t> UpdateSizeAndMTime(int64_t size, int64_t mtimeSec, int64_t mtimeNsec,
                                                 uint32_t options);
  void SetMode(int32_t mode);
  void SetOwner(int32_t uid, int32_t gid);
  // Any time but (0, 0), which changes nothing.
  void SetMTime(int64_t sec, int64_t nsec);
  // SetMode, SetOwner and SetMTime in one change of the record: -1 (and
  // the time (0, 0)) leaves a field as it is.
  void SetAttributes(int32_t mode, int32_t uid, int32_t gid, int64_t sec, int64_t nsec);
  // Refreshes only the change time (after unlink and link).
  void TouchChange();
  // The access time alone (the change time follows).
  void SetAccessTime(int64_t sec, int64_t nsec);
  // The inode number the path is to report from now on: a renamed name's
  // number from before the rename. 0 changes nothing.
  void KeepInodeNumber(uint64_t inode);
  void MarkDeletedByAction();
  void SetUserMetadata(const std::string& name, const void* value, size_t length);
  bool UpdateETag(const std::string& etag);
  // The request and state bits (flag word & 0xfff0), or 0.
  [[nodiscard]] uint32_t GetCachedFlags();
  [[nodiscard]] std::optional<std::string> GetUserMetadata(const std::string& name);
  [[nodiscard]] bool WasDeletedByAction();
  [[nodiscard]] bool IsWriterLockedByLiveProcess();
  // Whether POSIX attributes apply under the bucket's credentials.
  [[nodiscard]] bool IsPosixEnabled(const Credentials& credentials);

  PendingSizeCell RegisterOpenWriter(uint64_t value);
  PendingSizeCell RegisterOpenWriterSecondary(uint64_t value);
  void ErasePendingSize();
  [[nodiscard]] int64_t GetPendingSize();
  // The size the shared store holds for the path, which every process's
  // writer publishes when its data is in the cloud; -1 when none is known.
  [[nodiscard]] int64_t GetStoredSize();

  // The clock reading split as UpdateSizeAndMTime uses it.
  [[nodiscard]] static std::pair<int64_t, int64_t> SplitClockUs(uint64_t us);

  // Takes another path of the same map, keys computed anew: an open file's
  // records after its object was renamed.
  void MoveTo(std::string path);

  [[nodiscard]] const SpKey128& RecordKey() const { return recordKey_; }
  [[nodiscard]] const SpKey128& MetadataKey() const { return metadataKey_; }
  [[nodiscard]] const std::string& Path() const { return path_; }

 private:
  void Adaptor(int64_t size, int64_t sec, int64_t nsec, int change, int32_t mode, int32_t uid, int32_t gid,
               uint32_t detail, uint32_t options);

  CommonCacheMetadataMap* map_;
  SpKey128 recordKey_;
  SpKey128 metadataKey_;
  std::string path_;
};
