// Path keys: one path's record operations.
#include "metadata/SpPathKeys.h"

#include <sys/time.h>

#include "common/SharePersist/SpObjectRecord.h"
#include "common/SharePersist/SpRecordTracking.h"

namespace {
// Turns one path into two record keys and passes each change to the map with a fresh transaction
// id. Most attribute setters are one call of Adaptor with neutral values for what they leave
// alone, while access time, inode number, entity tag and user metadata use map operations of their
// own. Flag and user metadata queries read the store directly in a read session and treat a
// missing record, or one of the wrong class, as no answer.
constexpr uint32_t kAttributeDetail = kSpCloudStat;
}

// The class is part of the hash, so one path yields separate keys for its two records. Members are
// initialised in declaration order, so path_ must stay declared after both keys: moving the path
// earlier would leave them hashing a moved-from string.
SpPathKeys::SpPathKeys(CommonCacheMetadataMap* map, std::string path)
    : map_(map),
      recordKey_(SpKey128Hash(kSpDirRecordClass, path)),
      metadataKey_(SpKey128Hash(kSpObjectRecordClass, path)),
      path_(std::move(path)) {}

// Only this handle changes; records and pending sizes stay under the old keys.
void SpPathKeys::MoveTo(std::string path) { *this = SpPathKeys(map_, std::move(path)); }

void SpPathKeys::Adaptor(int64_t size, int64_t sec, int64_t nsec, int change, int32_t mode, int32_t uid, int32_t gid,
                         uint32_t detail, uint32_t options) {
  if (!map_) return;
  (void)map_->UpdateFileEntryAdaptor(map_->NextCacheTransId(), recordKey_, size, sec, nsec, change, mode, uid, gid,
                                     detail, options, kOriginLocal);
}

// Digits below a millisecond are dropped: 1234567 us gives 1 s and 234000000 ns.
std::pair<int64_t, int64_t> SpPathKeys::SplitClockUs(uint64_t us) {
  return {static_cast<int64_t>(us / 1000000), static_cast<int64_t>((us / 1000) % 1000) * 1000000};
}

std::pair<int64_t, int64_t> SpPathKeys::UpdateSizeAndMTime(int64_t size, int64_t sec, int64_t nsec,
                                                           uint32_t options) {
  if (!map_) return {sec, nsec};
  // The clock must be read before Adaptor is called, since (0, 0) there means that no time was
  // given.
  if (sec == 0 && nsec == 0) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    std::tie(sec, nsec) = SplitClockUs(static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec));
  }
  Adaptor(size, sec, nsec, 0, -1, -1, -1, kAttributeDetail, options);
  return {sec, nsec};
}

void SpPathKeys::SetMode(int32_t mode) { Adaptor(-1, 0, 0, 0, mode, -1, -1, kAttributeDetail, kUpdateKeepFlags); }
void SpPathKeys::SetOwner(int32_t uid, int32_t gid) {
  Adaptor(-1, 0, 0, 0, -1, uid, gid, kAttributeDetail, kUpdateKeepFlags);
}
void SpPathKeys::SetMTime(int64_t sec, int64_t nsec) {
  Adaptor(-1, sec, nsec, 0, -1, -1, -1, kAttributeDetail, kUpdateKeepFlags);
}
// One call means one transaction, where three separate setters would take three.
void SpPathKeys::SetAttributes(int32_t mode, int32_t uid, int32_t gid, int64_t sec, int64_t nsec) {
  Adaptor(-1, sec, nsec, 0, mode, uid, gid, kAttributeDetail, kUpdateKeepFlags);
}
// The change argument 1 is what counts: every field is neutral, so without it the map would find
// nothing changed. The change time moves only where POSIX applies.
void SpPathKeys::TouchChange() { Adaptor(-1, 0, 0, 1, -1, -1, -1, kAttributeDetail, kUpdateKeepFlags); }
// Here (0, 0) is stored like any other time, unlike in the modification time setters.
void SpPathKeys::SetAccessTime(int64_t sec, int64_t nsec) {
  if (map_) (void)map_->UpdateAccessTimeAndInode(map_->NextCacheTransId(), recordKey_, true, sec, nsec, 0);
}
void SpPathKeys::KeepInodeNumber(uint64_t inode) {
  if (map_ && inode != 0) (void)map_->UpdateAccessTimeAndInode(map_->NextCacheTransId(), recordKey_, false, 0, 0, inode);
}
void SpPathKeys::MarkDeletedByAction() { Adaptor(0, 0, 0, 0, -1, -1, -1, kDeletedByAction, kDeletedByAction); }

void SpPathKeys::SetUserMetadata(const std::string& name, const void* value, size_t length) {
  if (!map_) return;
  // The change time lives in the path's main record and the values in another, so this takes two
  // transactions.
  TouchChange();
  (void)map_->UpdateMetadata(map_->NextCacheTransId(), metadataKey_, name, value, length);
}

bool SpPathKeys::UpdateETag(const std::string& etag) {
  return map_ && map_->UpdateETag(map_->NextCacheTransId(), recordKey_, etag);
}

uint32_t SpPathKeys::GetCachedFlags() {
  SharePersist* store = map_ ? map_->Store() : nullptr;
  if (!store) return 0;
  SessionInst s = store->BeginReadSession();
  if (!s.HasTxn()) return 0;
  const SpRecordBase* r = s.GetBase(recordKey_);
  if (!r || !SpIsClass(r->objectClass, kSpDirRecordClass)) return 0;
  TrackRecord(r, 1, "ReadSession-Get");
  // The mask drops the lowest four bits and everything above bit 15: a word of 0x10025 returns
  // 0x20.
  return static_cast<const SpDirRecord*>(r)->Flags() & 0xfff0;
}

std::optional<std::string> SpPathKeys::GetUserMetadata(const std::string& name) {
  SharePersist* store = map_ ? map_->Store() : nullptr;
  if (!store) return std::nullopt;
  SessionInst s = store->BeginReadSession();
  if (!s.HasTxn()) return std::nullopt;
  const SpRecordBase* r = s.GetBase(metadataKey_);
  // Expiry is checked as in UpdateMetadata, so a value that an update would discard is not
  // returned either.
  if (!r || !SpIsClass(r->objectClass, kSpObjectRecordClass) || s.IsExpired(r)) return std::nullopt;
  for (const auto& entry : ObjectRecordEntries(r))
    if (entry.name == name) return entry.value;
  return std::nullopt;
}

bool SpPathKeys::WasDeletedByAction() {
  if (!map_) return false;
  MetadataRecordHandle h = map_->GetRecordHandle(path_);
  return h.record && (h.record->Flags() & kDeletedByAction);
}

bool SpPathKeys::IsWriterLockedByLiveProcess() { return map_ && map_->IsWriterLockedByLiveProcess(path_); }

bool SpPathKeys::IsPosixEnabled(const Credentials& credentials) {
  // A mode of Unset falls back to the process's POSIX switch, which the map loads on first need.
  return map_ && map_->PosixAppliesForMode(credentials.posix_mode);
}

// Pending sizes are filed under the record key. After MoveTo this handle registers, reads and
// erases under the new path's key.
PendingSizeCell SpPathKeys::RegisterOpenWriter(uint64_t value) {
  if (!map_) return nullptr;
  return map_->RegisterOpenWriter(recordKey_, value);
}
PendingSizeCell SpPathKeys::RegisterOpenWriterSecondary(uint64_t value) {
  if (!map_) return nullptr;
  return map_->RegisterOpenWriterSecondary(recordKey_, value);
}
void SpPathKeys::ErasePendingSize() {
  if (map_) map_->ErasePendingSize(recordKey_);
}
int64_t SpPathKeys::GetPendingSize() { return map_ ? map_->GetPendingSize(recordKey_) : -1; }
int64_t SpPathKeys::GetStoredSize() { return map_ ? map_->StoredSize(recordKey_) : -1; }
