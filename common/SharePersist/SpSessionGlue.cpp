// Write-session glue of the record owners: verified and counted puts, and
// tracked gets that feed the session's statistics and touched-key table.
#include <cstring>
#include <vector>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SharePersistPimpl.h"
#include "common/SharePersist/SpDirRecord.h"
#include "common/SharePersist/SpRecordTracking.h"

namespace {
constexpr size_t kTouchedLimit = 31;  // new entries only while the table holds at most this many
}

void WriteSession::Touch(const SpKey128& key, uint32_t bit, const SpRecordBase* record, const char* op) {
  auto it = touched_.find(key);
  if (it != touched_.end()) {
    it->second.access |= bit;
    return;
  }
  if (touched_.size() > kTouchedLimit) return;
  SpTouchedKey t;
  t.objectClass = record->objectClass;
  t.size = record->maxRecordSize;
  t.access = bit;
  if (SpIsClass(record->objectClass, kSpDirRecordClass))
    t.description = std::string(op) + reason_ + " " + static_cast<const SpDirRecord*>(record)->Path();
  else
    t.description = "SpRecordBase-Size " + std::to_string(record->maxRecordSize);
  touched_.emplace(key, std::move(t));
}

bool WriteSession::PutVerified(const SpKey128& key, const SpRecordBase* record) {
  if (record && SpIsClass(record->objectClass, kSpDirRecordClass))
    static_cast<const SpDirRecord*>(record)->verify("Put", key);
  return PutCounted(key, record);
}

bool WriteSession::PutCounted(const SpKey128& key, const SpRecordBase* record) {
  if (!record) return false;
  if (haveLastObject_ && SpKey128Equal(key, lastObjectKey_)) {
    ++stats_.rePuts;
    stats_.replacedBytes += lastObjectSize_;
    haveLastObject_ = false;
  } else {
    ++stats_.newPuts;
  }
  stats_.writtenBytes += record->maxRecordSize;
  Touch(key, 2, record, "ST_PUT,");
  return Put(key, record);
}

SpRecordBase* WriteSession::GetTracked(const SpKey128& key) {
  SpRecordBase* r = GetBase(key);
  if (r && SpIsClass(r->objectClass, kSpObjectRecordClass)) {
    lastObjectKey_ = key;
    lastObjectSize_ = r->maxRecordSize;
    haveLastObject_ = true;
    if (touched_.count(key))
      touched_[key].access |= 8;
    else
      Touch(key, 1, r, "ST_GET,");
  }
  return r;
}

SpRecordBase* WriteSession::GetForChange(const SpKey128& key, uint32_t objectClass,
                                         bool* firstTouch) {
  if (firstTouch) *firstTouch = false;
  SpRecordBase* r = GetBase(key);
  if (!r || !SpIsClass(r->objectClass, objectClass)) return nullptr;
  // The map is writable, and a page this transaction has not written yet is
  // the committed one that readers are looking at: a change made through
  // that pointer would show before the commit (and survive an abort). Put
  // the record again so that it lies in a page of this transaction.
  std::vector<uint8_t> copy(r->maxRecordSize);
  std::memcpy(copy.data(), r, copy.size());
  if (!pimpl_->Put(key, reinterpret_cast<const SpRecordBase*>(copy.data()), txn_, 0)) return nullptr;
  r = GetBase(key);
  if (!r) return nullptr;
  lastObjectKey_ = key;
  lastObjectSize_ = r->maxRecordSize;
  haveLastObject_ = true;
  auto it = touched_.find(key);
  if (it != touched_.end()) {
    it->second.access |= 8;
  } else if (touched_.size() <= kTouchedLimit) {
    if (firstTouch) *firstTouch = true;
    Touch(key, 1, r, "ST_GET,");
  }
  return r;
}

SpDirRecord* WriteSession::GetRecord(const SpKey128& key) {
  bool first = false;
  SpRecordBase* r = GetForChange(key, kSpDirRecordClass, &first);
  if (r && first) TrackRecord(r, 1, reason_.c_str());  // dumps the record when its path is tracked
  return static_cast<SpDirRecord*>(r);
}
