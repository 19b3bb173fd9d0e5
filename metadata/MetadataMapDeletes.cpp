// Marking paths deleted or missing, expiring them, and recording
// server-side copies and moves.
#include <sys/stat.h>

#include <memory>
#include <string>

#include "common/CloudLog.h"
#include "common/SharePersist/SpObjectRecord.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/DirRecordCopy.h"

bool CommonCacheMetadataMap::JustDeleteObject(MapTransaction& t, const std::string& path, uint32_t code,
                                              uint32_t origin) {
  CloudLogPrintf(LOG_DEV, "JustDeleteObject '%s'", path.c_str());
  const SpKey128 key = RecordKey(path, "JustDeleteObject");
  ErasePendingSize(key);
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) {
    SpDirRecordPtr marker(SpDirRecord::Allocate(t.session.TransId(), path.c_str(), "", 0, 5));
    if (!marker) return false;
    t.session.SetExpiry(marker.get(), 100);
    marker->detailLevel = code;
    return t.Put(key, marker.get());
  }
  if (code != kDeletedByAction && r->Flags() <= 0xfffe) return false;
  // A record written by a newer transaction is left as it is: a stale
  // listing must not turn another process's fresh entry into a marker.
  if (!t.session.IsStale(r)) return false;
  // The cloud does not show yet what a live process here is writing (its
  // upload goes on after the close): a folder its new file made is no
  // more missing than the file.
  if (code != kDeletedByAction && KeptByLiveWriter(t, r)) return false;
  t.NoteModify(key, r);
  const bool isDir = S_ISDIR(r->stat.mode);
  __atomic_store_n(&r->detailLevel, code, __ATOMIC_RELEASE);
  if (code == kDeletedByAction) t.SetExpiry(key, r, 100);
  CloudLogPrintf(LOG_DEV, "JustDeleteObject before recording event '%s'", path.c_str());
  if ((origin & 0xf) == kOriginLocal) t.events.RecordEvent(path, kEventDeleted, isDir, -1, 0);
  return true;
}

bool CommonCacheMetadataMap::DeleteObject(uint64_t transId, const std::string& path, int form, uint32_t code,
                                          uint32_t origin) {
  MapTransaction t(Store(), transId, "DeleteObject", origin);
  return t.Open() && JustDeleteObject(t, ApplyPathForm(path, form), code, origin);
}

bool CommonCacheMetadataMap::InjectMissing(uint64_t transId, const std::string& path, int form, uint32_t code,
                                           uint32_t origin) {
  MapTransaction t(Store(), transId, "InjectMissing", origin);
  return t.Open() && JustDeleteObject(t, ApplyPathForm(path, form), code, origin);
}

bool CommonCacheMetadataMap::JustMakeExpired(MapTransaction& t, const std::string& path) {
  const SpKey128 key = RecordKey(path, "JustMakeExpired");
  ErasePendingSize(key);
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r || !t.session.NotNewerThanSession(r) || t.session.IsExpired(r)) return false;
  t.NoteModify(key, r);
  r->SetExpiresIn(-1);
  r->verify("expiry", key);
  return true;
}

bool CommonCacheMetadataMap::MakeExpired(uint64_t transId, const std::string& path, int form) {
  MapTransaction t(Store(), transId, "MakeExpired", kOriginLocal);
  return t.Open() && JustMakeExpired(t, ApplyPathForm(path, form));
}

bool CommonCacheMetadataMap::InsertCopy(uint64_t transId, const std::string& source, const std::string& destination,
                                        bool move, uint32_t origin) {
  MapTransaction t(Store(), transId, "InsertCopy", origin);
  if (!t.Open()) return false;
  CloudLogPrintf(LOG_DEV, "InsertCopy '%s' -> '%s'", source.c_str(), destination.c_str());

  if (PosixApplies(destination)) {
    const SpKey128 from = MetadataKey(source, "InsertCopy");
    if (SpRecordBase* meta = t.session.GetTracked(from); meta && SpIsClass(meta->objectClass, kSpObjectRecordClass)) {
      std::unique_ptr<SpRecordBase, FreeRecordBuffer> copy(CopyObjectRecord(transId, meta));
      if (move) meta->SetExpiresIn(-1);  // before the put, which may move the source
      if (copy) (void)t.session.PutCounted(MetadataKey(destination, "InsertCopy"), copy.get());
    }
  }

  const SpKey128 srcKey = RecordKey(source, "InsertCopy");
  const SpKey128 dstKey = RecordKey(destination, "InsertCopy");
  const SpDirRecord* src = t.session.GetRecord(srcKey);
  const bool haveSource = src != nullptr;
  const bool sourcePopulated = src && src->Flags() >= kPopulated;
  const bool isDir = !destination.empty() && destination.back() == '/';
  uint32_t eventType = 0;
  int64_t eventSize = -1;
  uint64_t eventTimeUs = 0;

  SpDirRecordPtr built;
  if (isDir) {
    if (const SpDirRecord* dst = t.session.GetRecord(dstKey);
        dst && dst->Flags() >= kPopulated && !(dst->Flags() & kSpDirComplete))
      return false;
    built.reset(SpDirRecord::Allocate(transId, destination.c_str(), "", 0, 0));
    if (!built) return false;
    built->detailLevel = 0;
    if (sourcePopulated) {
      built->stat = src->stat;  // owner, times, mode, link key and size
      const uint32_t kinds = src->Flags() & 0xff00000;
      if (kinds) built->detailLevel = kinds | kSpDirlist | kSpDirComplete;
    }
    eventType = kEventModifiedTime | kEventCreationTime;
    eventSize = 0;
    eventTimeUs = TimespecToUs(built->stat.mtimeSec, built->stat.mtimeNsec);
  } else if (sourcePopulated) {
    built = CopyRecordAs(transId, src, destination.c_str(), src->Target());
    if (!built) return false;
    built->verify("CommonCacheMetadataMap::InsertCopy from gotOld", dstKey);
    eventType = kEventFileSize | kEventModifiedTime | kEventCreationTime;
    eventSize = static_cast<int64_t>(built->stat.size);
    eventTimeUs = TimespecToUs(built->stat.mtimeSec, built->stat.mtimeNsec);
  } else {
    built.reset(SpDirRecord::Allocate(transId, destination.c_str(), "", 0, 0));
    if (!built) return false;
    built->detailLevel = kSpInjected;
    built->stat.mode = S_IFREG;
    built->verify("CommonCacheMetadataMap::InsertCopy no gotOld", dstKey);
  }
  // A copy is another file: the inode number kept with the source is the
  // source's (a hard link's shared one stays with its names).
  if (!move && !(built->Flags() & (kSpHardlink | kSpHardOriginal))) built->stat.linkKey = 0;
  if (!t.Put(dstKey, built.get())) return false;
  (void)LinkToParent(t, destination, kFormAsGiven, false);

  if (move && haveSource) (void)JustDeleteObject(t, source, kDeletedByAction, kOriginRecursiveListing);

  if (move) {
    RecordEventRename(t.events, source, destination, isDir);
    if (eventType) t.events.RecordEvent(destination, eventType, isDir, -1, 0);
  } else {
    t.events.RecordEvent(destination, kEventCreated, isDir, eventSize, eventTimeUs);
    t.events.RecordEvent(destination, kEventCompleted | kEventCreated, isDir, eventSize, eventTimeUs);
    if (eventType) t.events.RecordEvent(destination, eventType, isDir, eventSize, eventTimeUs);
  }
  return true;
}
