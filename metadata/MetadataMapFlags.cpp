// Request flags between processes, the writer lock, and the POSIX mode
// stored on a bucket's record.
//
// A flag or lock whose owner has died is cleared by the next process that
// meets it: the reader ends its read session first and then opens the
// write session that clears it, never the other way round.
#include <unistd.h>

#include <string>

#include "common/CloudLog.h"
#include "metadata/CommonCacheMetadataMap.h"

namespace {

bool IsDirectoryWord(uint32_t f) { return (f & (kSpDirlist | kSpDirComplete)) != 0; }

// (has the flag, owner alive) of a record, read in a session of its own.
struct FlagState {
  bool found = false;
  bool set = false;
  bool ownerAlive = false;
};

FlagState ReadFlag(SharePersist* store, const std::string& path, uint32_t flag) {
  FlagState st;
  if (!store) return st;
  SessionInst s = store->BeginReadSession();
  if (!s.HasTxn()) return st;
  const SpDirRecord* r = CommonCacheMetadataMap::RetrieveRecord(s, path);
  if (!r) return st;
  st.found = true;
  st.set = (r->Flags() & flag) != 0;
  st.ownerAlive = IsProcessAlive(__atomic_load_n(&r->ownerPid, __ATOMIC_ACQUIRE));
  return st;  // the session ends here, before any write session opens
}

}  // namespace

bool CommonCacheMetadataMap::IsWriterLockedByLiveProcess(const std::string& path) {
  SharePersist* store = Store();
  if (!store) return false;
  bool locked = false, alive = false;
  {
    SessionInst s = store->BeginReadSession();
    if (!s.HasTxn()) return false;
    const SpDirRecord* r = RetrieveRecord(s, path);
    if (!r) return false;
    locked = (__atomic_load_n(&r->writerLock, __ATOMIC_ACQUIRE) & 1) != 0;
    alive = IsProcessAlive(__atomic_load_n(&r->ownerPid, __ATOMIC_ACQUIRE));
  }
  if (!locked) return false;
  if (alive) return true;
  // Release the dead holder's lock; size and flag word stay.
  const uint64_t us = NowMs() * 1000;
  (void)UpdateFileEntryAdaptor(NextCacheTransId(), RecordKey(path, "IsWriterLockedByLiveProcess"), 0,
                               static_cast<int64_t>(us / 1000000), static_cast<int64_t>(us % 1000000) * 1000, 0,
                               -1, -1, -1, kSpCloudStat, kUpdateReleaseLock | kUpdateKeepSize | kUpdateKeepFlags,
                               kOriginLocal);
  return false;
}

bool CommonCacheMetadataMap::IsCreateRequestedByLiveProcess(const std::string& path) {
  FlagState st = ReadFlag(Store(), path, kSpCreateRequested);
  if (!st.set) return false;
  if (st.ownerAlive) return true;
  (void)RemoveCreateRequestedFlag(NextCacheTransId(), path);
  return false;
}

bool CommonCacheMetadataMap::IsDeleteRequestedByLiveProcess(const std::string& path) {
  FlagState st = ReadFlag(Store(), path, kSpDeleteRequested);
  if (!st.set) return false;
  if (st.ownerAlive) return true;
  (void)RemoveDeleteRequestedFlag(NextCacheTransId(), path);
  return false;
}

namespace {

// Clears a request flag, and with clearOwner the owner pid; the expiry stays.
bool ClearRequestFlag(SharePersist* store, uint64_t transId, const std::string& path, const char* op, uint32_t flag,
                      bool clearOwner) {
  MapTransaction t(store, transId, op, kOriginLocal);
  if (!t.Open()) return false;
  const SpKey128 key = CommonCacheMetadataMap::RecordKey(path, op);
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return false;
  t.NoteModify(key, r);
  __atomic_and_fetch(&r->detailLevel, ~flag, __ATOMIC_ACQ_REL);
  if (clearOwner) __atomic_store_n(&r->ownerPid, 0, __ATOMIC_RELEASE);
  return true;
}

}  // namespace

bool CommonCacheMetadataMap::RemoveCreateRequestedFlag(uint64_t transId, const std::string& path) {
  return ClearRequestFlag(Store(), transId, path, "RemoveCreateRequestedFlag", kSpCreateRequested, true);
}

// The owner stays: it may still hold a create or the writer lock.
bool CommonCacheMetadataMap::RemoveDeleteRequestedFlag(uint64_t transId, const std::string& path) {
  return ClearRequestFlag(Store(), transId, path, "RemoveDeleteRequestedFlag", kSpDeleteRequested, false);
}

namespace {

// The shared part of the two synchronisation setters; `name` is the
// setter's name as its session and messages carry it.
bool SetRequestFlag(SharePersist* store, const char* name, const std::string& path, uint64_t transId, bool set,
                    uint32_t flag, bool markDeleted, bool isDelete) {
  const std::string sessionName =
      std::string("CommonCacheMetadataHybrid::") + name + "-" + (set ? "1" : "0");
  MapTransaction t(store, transId, name, kOriginLocal, false, &sessionName);
  if (!t.Open()) return false;
  if (isDelete)
    CloudLogPrintf(LOG_TRACE, "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d", path.c_str(), set,
                   markDeleted);
  else
    CloudLogPrintf(LOG_TRACE, "SetNeedsCreateSynchronization for %s to %d", path.c_str(), set);
  const SpKey128 key = CommonCacheMetadataMap::RecordKey(path, name);
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) {
    if (isDelete)
      CloudLogPrintf(LOG_TRACE, "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d - entry not found!",
                     path.c_str(), set, markDeleted);
    else
      CloudLogPrintf(LOG_TRACE, "SetNeedsCreateSynchronization for %s to %d - entry not found!", path.c_str(), set);
    return false;
  }
  t.NoteModify(key, r);
  t.SetExpiry(key, r, 100);
  if (isDelete && markDeleted) __atomic_or_fetch(&r->detailLevel, kDeletedByAction, __ATOMIC_ACQ_REL);
  if (set) {
    __atomic_or_fetch(&r->detailLevel, flag, __ATOMIC_ACQ_REL);
    __atomic_store_n(&r->ownerPid, t.session.Pid(), __ATOMIC_RELEASE);
  } else {
    const uint32_t f = r->Flags();
    if (isDelete)
      CloudLogPrintf(LOG_TRACE,
                     "SetNeedsDeleteSynchronization for %s to %d with mark_deleted %d - entry is deleted:%d delete "
                     "requested:%d create requested:%d",
                     path.c_str(), set, markDeleted, static_cast<int>(f & kSpDeletionMask),
                     (f & kSpDeleteRequested) != 0, (f & kSpCreateRequested) != 0);
    if (f & flag) {
      __atomic_and_fetch(&r->detailLevel, ~flag, __ATOMIC_ACQ_REL);
      __atomic_store_n(&r->ownerPid, 0, __ATOMIC_RELEASE);
      t.events.RecordEvent(path, kEventCompleted | (isDelete ? kEventDeleted : kEventCreated), IsDirectoryWord(f), -1,
                         0);
    }
  }
  return true;
}

}  // namespace

bool CommonCacheMetadataMap::SetNeedsCreateSynchronization(const std::string& path, uint64_t transId, bool set) {
  return SetRequestFlag(Store(), "SetNeedsCreateSynchronization", path, transId, set, kSpCreateRequested, false,
                        false);
}

bool CommonCacheMetadataMap::SetNeedsDeleteSynchronization(const std::string& path, uint64_t transId, bool set,
                                                           bool markDeleted) {
  return SetRequestFlag(Store(), "SetNeedsDeleteSynchronization", path, transId, set, kSpDeleteRequested, markDeleted,
                        true);
}

bool CommonCacheMetadataMap::ClearCreateRequested(const std::string& path, uint64_t transId) {
  MapTransaction t(Store(), transId, "ClearCreateRequested", kOriginLocal);
  if (!t.Open()) return false;
  const SpKey128 key = RecordKey(path, "ClearCreateRequested");
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return false;
  t.NoteModify(key, r);
  t.SetExpiry(key, r, 100);
  if (r->Flags() & kSpCreateRequested) {
    __atomic_and_fetch(&r->detailLevel, ~uint32_t{kSpCreateRequested}, __ATOMIC_ACQ_REL);
    __atomic_store_n(&r->ownerPid, 0, __ATOMIC_RELEASE);
  }
  return true;
}

bool CommonCacheMetadataMap::RecursiveClearCreateRequestedFlag(uint64_t transId, const std::string& path) {
  MapTransaction t(Store(), transId, "RecursiveClearCreateRequestedFlag", kOriginLocal);
  if (!t.Open()) return false;
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return true;
  std::string prefix = path.substr(0, slash + 1);
  // Every ancestor is visited: one without the flag does not end the walk.
  while (prefix.size() >= 2 && prefix[prefix.size() - 2] != '/') {
    const SpKey128 key = RecordKey(prefix, "RecursiveClearCreateRequestedFlag");
    if (SpDirRecord* r = t.session.GetRecord(key); r && (r->Flags() & kSpCreateRequested)) {
      t.NoteModify(key, r);
      __atomic_and_fetch(&r->detailLevel, ~uint32_t{kSpCreateRequested}, __ATOMIC_ACQ_REL);
      __atomic_store_n(&r->ownerPid, 0, __ATOMIC_RELEASE);
      t.events.RecordEvent(prefix, kEventCompleted | kEventCreated, true, -1, 0);
    }
    prefix.pop_back();
    slash = prefix.rfind('/');
    if (slash == std::string::npos) break;
    prefix.resize(slash + 1);
  }
  return true;
}

Credentials::PosixMode CommonCacheMetadataMap::GetPosixModeForBucket(const std::string& bucket, int64_t maxAgeMs) {
  constexpr Credentials::PosixMode kNone = Credentials::PosixMode::None;
  SharePersist* store = Store();
  if (!store) return kNone;
  SessionInst s = store->TryBeginReadSession();
  if (!s.HasTxn()) return kNone;
  const SpDirRecord* r = RetrieveRecord(s, ApplyPathForm(bucket, kFormDir));
  if (!r) return kNone;
  const int64_t oldest = static_cast<int64_t>(s.NowMs() + ExpiryBasePeriod()) - maxAgeMs;
  if (static_cast<int64_t>(r->Expiry()) < oldest) return kNone;
  return static_cast<Credentials::PosixMode>((r->Flags() >> 9) & 7);
}

int CommonCacheMetadataMap::SetPosixModeForBucket(const std::string& bucket, Credentials::PosixMode mode) {
  SharePersist* store = Store();
  if (!store) return 1;
  const std::string path = ApplyPathForm(bucket, kFormDir);
  {
    // Best effort: a busy store is left alone. The probe ends before the
    // transaction number is taken, which opens a session of its own.
    SessionInst probe = store->TryBeginReadSession();
    if (!probe.HasTxn()) return 1;
  }
  MapTransaction t(store, NextCacheTransId(), "SetPosixModeForBucket", kOriginLocal, true);
  if (!t.Open()) return 1;
  const SpKey128 key = RecordKey(path, "SetPosixModeForBucket");
  if (!t.session.GetRecord(key)) {
    auto record = CloudList::MakeTransportRecord('D', path, "", "", 0, 0);
    (void)JustAddFileEntry(t, *record, nullptr, kSpCloudStat, 0, kOriginLocal);
    (void)LinkToParent(t, path, kFormAsGiven, false);
  }
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return 1;
  t.NoteModify(key, r);
  uint32_t f = r->Flags();
  __atomic_store_n(&r->detailLevel, (f & ~0xe00u) | ((static_cast<uint32_t>(mode) & 7) << 9), __ATOMIC_RELEASE);
  r->SetExpiresIn(60000);
  r->verify("expiry", key);
  CloudLogPrintf(LOG_TRACE, "Persisted posix mode for %s, mode = %d", path.c_str(), static_cast<int>(mode));
  return 0;
}
