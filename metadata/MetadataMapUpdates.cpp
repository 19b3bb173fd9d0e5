// Changing one object's record: size, times, mode and owner after a write
// or a setattr; its entity tag; its user metadata.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/SharePersist/SpObjectRecord.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/DirRecordCopy.h"

namespace {

// Each update opens one MapTransaction on the shared store, looks up the record by key and gives
// up if the transaction does not open. Sizes, times, mode, owner and inode number are edited in
// place, and the events recorded on the transaction describe which of them moved. An entity tag or
// a user metadata change instead builds a new record and puts it under the same key. A flag word
// up to 0xfffe denotes a marker, a greater one a populated record, and the two take different
// paths.
bool TimeBefore(int64_t aSec, int64_t aNsec, int64_t bSec, int64_t bNsec) {
  return aSec != bSec ? aSec < bSec : aNsec < bNsec;
}

// The change time equals the modification time to within 10 ms.
bool ChangeMatchesModification(const StatEntry& st) {
  // Both times must lie in the same second: 5 s + 0 ns and 5 s + 9999999 ns match, but 5.999 s and
  // 6.001 s do not, though only 2 ms apart. A change time before the modification time never
  // matches. A match lets one event carry both times.
  return st.ctimeSec == st.mtimeSec && st.ctimeNsec >= st.mtimeNsec && st.ctimeNsec - st.mtimeNsec < 10000000;
}

}  // namespace

// Markers are refused, since they are not populated records. The two halves are independent: inode
// 0 leaves the number alone, and setAtime false ignores the given time.
bool CommonCacheMetadataMap::UpdateAccessTimeAndInode(uint64_t transId, const SpKey128& key, bool setAtime,
                                                      int64_t atimeSec, int64_t atimeNsec, uint64_t inode) {
  MapTransaction t(Store(), transId, "UpdateAccessTimeAndInode", kOriginLocal);
  if (!t.Open()) return false;
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r || r->Flags() <= 0xfffe) return false;
  t.NoteModify(key, r);
  StatEntry& st = r->stat;
  // In hard link records linkKey is left alone, whatever inode number the caller passes.
  if (inode != 0 && !(r->Flags() & (kSpHardlink | kSpHardOriginal))) st.linkKey = inode;
  if (setAtime) {
    st.atimeSec = atimeSec;
    st.atimeNsec = atimeNsec;
    const std::string path = r->Path();
    // Only under POSIX does a new access time also move the change time. The event carries that
    // change time, so without POSIX no event is recorded here.
    if (PosixApplies(path)) {
      const uint64_t nowMs = t.session.NowMs();
      st.ctimeSec = static_cast<int64_t>(nowMs / 1000);
      st.ctimeNsec = static_cast<int64_t>(nowMs % 1000) * 1000000;
      t.events.RecordEvent(path, kEventCreationTime, (r->Flags() & (kSpDirlist | kSpDirComplete)) != 0, -1,
                           TimespecToUs(st.ctimeSec, st.ctimeNsec));
    }
  }
  t.SetExpiry(key, r, 100);
  return true;
}

// In the arguments, -1 leaves size, mode, uid or gid as it is, and the time (0, 0) leaves the
// modification time. The steps build on each other: fields first, then the change time that
// depends on them, then the flag word and lock, and last the events, which read the final values.
bool CommonCacheMetadataMap::UpdateFileEntryAdaptor(uint64_t transId, const SpKey128& key, int64_t size,
                                                    int64_t mtimeSec, int64_t mtimeNsec, int changeMarker,
                                                    int32_t mode, int32_t uid, int32_t gid, uint32_t detail,
                                                    uint32_t options, uint32_t origin) {
  MapTransaction t(Store(), transId, "UpdateFileEntryAdaptor", origin);
  if (!t.Open()) return false;
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return false;
  const uint32_t flags = r->Flags();
  // A marker never replaces another marker; it can only be laid over a populated record.
  if (detail <= 0xfffe && flags <= 0xfffe) return false;
  t.NoteModify(key, r);
  const std::string path = r->Path();
  const bool isDir = (flags & (kSpDirlist | kSpDirComplete)) != 0;

  if (detail <= 0xfffe) {
    // A marker update: the word becomes exactly the given one.
    __atomic_store_n(&r->detailLevel, detail, __ATOMIC_RELEASE);
    if (options & kUpdateReleaseLock) t.events.RecordEvent(path, kEventCompleted | kEventCreated, isDir, -1, 0);
    t.SetExpiry(key, r, 100);
    return true;
  }

  StatEntry& st = r->stat;
  // (0, 0) is "no time given"; (0, 500000000) is half a second after the epoch.
  const bool mtimeChanged =
      (mtimeSec != 0 || mtimeNsec != 0) && (size == -1 || static_cast<uint64_t>(size) != st.size);
  bool changed = false, sizeChanged = false, ctimeChanged = false;
  if (mode != -1) {
    const uint32_t type = st.mode & S_IFMT;
    // The stored file type wins over the given one: stored 0100644 with mode 040755 becomes
    // 0100755. A record without a type takes the given mode whole.
    st.mode = type ? type | (static_cast<uint32_t>(mode) & 07777) : static_cast<uint32_t>(mode);
    changed = true;
  }
  if (uid != -1) {
    st.uid = static_cast<uint32_t>(uid);
    changed = true;
  }
  if (gid != -1) {
    st.gid = static_cast<uint32_t>(gid);
    changed = true;
  }
  // This store must follow the computation of mtimeChanged, which compares the given size with the
  // old one. With kUpdateKeepSize the time can thus change while the size stays.
  if (size != -1 && !(options & kUpdateKeepSize) && static_cast<uint64_t>(size) != st.size) {
    __atomic_store_n(&st.size, static_cast<uint64_t>(size), __ATOMIC_RELEASE);
    sizeChanged = changed = true;
  }
  if (mtimeChanged) {
    st.mtimeSec = mtimeSec;
    st.mtimeNsec = mtimeNsec;
    // The change time may not lag behind the modification time. With change time 100 s, a new time
    // of 200 s lifts both to 200 s; a new time of 50 s leaves it and sets changed, so that under
    // POSIX the clock is used below.
    if (TimeBefore(st.ctimeSec, st.ctimeNsec, mtimeSec, mtimeNsec)) {
      st.ctimeSec = mtimeSec;
      st.ctimeNsec = mtimeNsec;
      ctimeChanged = true;
    } else {
      changed = true;
    }
  }
  // A changeMarker of 1 forces a new change time even if no field changed. The clock has
  // millisecond resolution: 1500 ms becomes 1 s + 500000000 ns. This replaces a change time lifted
  // above.
  if ((changeMarker >= 1 || changed) && PosixApplies(path)) {
    const uint64_t nowMs = t.session.NowMs();
    st.ctimeSec = static_cast<int64_t>(nowMs / 1000);
    st.ctimeNsec = static_cast<int64_t>(nowMs % 1000) * 1000000;
    if (!TimeIsSet(st.mtimeSec, st.mtimeNsec)) {
      st.mtimeSec = st.ctimeSec;
      st.mtimeNsec = st.ctimeNsec;
    }
    ctimeChanged = true;
  }

  bool becameReal = false;
  // Populating a marker rewrites its flag word even with kUpdateKeepFlags, which protects only the
  // word of an already populated record.
  if (flags < 0xffff) {
    // A deleted marker stays deleted; a request-only marker becomes populated.
    uint32_t word = MergeDetailLevel(flags & kSpDeletionMask, detail);
    __atomic_store_n(&r->detailLevel, MergeModeBits(word, flags & kSpDeleteRequested), __ATOMIC_RELEASE);
  } else if (!(options & kUpdateKeepFlags)) {
    uint32_t word = MergeModeBits(MergeDetailLevel(flags, detail), flags);
    // An injected record that loses that bit here counts as newly created, which the completion
    // event further down reports.
    becameReal = (flags & kSpInjected) && !(word & kSpInjected);
    __atomic_store_n(&r->detailLevel, word, __ATOMIC_RELEASE);
  }
  if (options & kUpdateTakeLock) {
    // The pid goes in before the lock byte, so a process that acquires the set lock also sees its
    // owner. If both lock options are given, the release below comes last and the lock ends free.
    __atomic_store_n(&r->ownerPid, t.session.Pid(), __ATOMIC_RELEASE);
    __atomic_store_n(&r->writerLock, uint8_t{1}, __ATOMIC_RELEASE);
  }
  if (options & kUpdateReleaseLock) __atomic_store_n(&r->writerLock, uint8_t{0}, __ATOMIC_RELEASE);

  const uint64_t mtimeUs = TimespecToUs(st.mtimeSec, st.mtimeNsec);
  const uint64_t ctimeUs = TimespecToUs(st.ctimeSec, st.ctimeNsec);
  ScCollectNotification& ev = t.events;
  // One event carries one time, so size and modification time share an event, and the change time
  // joins them only if it matches; otherwise it gets its own.
  if (!sizeChanged) {
    if (mtimeChanged && ctimeChanged) {
      if (ChangeMatchesModification(st)) {
        ev.RecordEvent(path, kEventModifiedTime | kEventCreationTime, isDir, size, mtimeUs);
      } else {
        ev.RecordEvent(path, kEventCreationTime, isDir, -1, ctimeUs);
        ev.RecordEvent(path, kEventModifiedTime, isDir, -1, mtimeUs);
      }
    } else if (ctimeChanged) {
      ev.RecordEvent(path, kEventCreationTime, isDir, -1, ctimeUs);
    } else if (mtimeChanged) {
      ev.RecordEvent(path, kEventModifiedTime, isDir, -1, mtimeUs);
    }
  } else {
    const int64_t newSize = static_cast<int64_t>(st.size);
    if (mtimeChanged && ChangeMatchesModification(st)) {
      ev.RecordEvent(path, kEventFileSize | kEventModifiedTime | kEventCreationTime, isDir, newSize, mtimeUs);
    } else if (mtimeChanged) {
      ev.RecordEvent(path, kEventFileSize | kEventModifiedTime, isDir, newSize, mtimeUs);
      ev.RecordEvent(path, kEventCreationTime, isDir, -1, ctimeUs);
    } else {
      // Reached only when no time was given, because a new size together with a time sets
      // mtimeChanged.
      ev.RecordEvent(path, kEventFileSize | kEventCreationTime, isDir, newSize, ctimeUs);
    }
  }
  if ((options & kUpdateReleaseLock) || becameReal) ev.RecordEvent(path, kEventCompleted | kEventCreated, isDir, -1, 0);

  t.SetExpiry(key, r, 100);
  return true;
}

// A null value or zero length removes the name. True tells that the transaction opened; an empty
// name then changes nothing.
bool CommonCacheMetadataMap::UpdateMetadata(uint64_t transId, const SpKey128& key, const std::string& name,
                                            const void* value, size_t length) {
  MapTransaction t(Store(), transId, "UpdateMetadata", kOriginLocal);
  if (!t.Open()) return false;
  if (name.empty()) return true;
  std::vector<SpNamedValue> values;
  // An expired record, or one of another class, counts as absent, so its old values are not
  // carried into the new record.
  if (SpRecordBase* old = t.session.GetTracked(key);
      old && SpIsClass(old->objectClass, kSpObjectRecordClass) && !t.session.IsExpired(old))
    values = ObjectRecordEntries(old);
  const bool remove = value == nullptr || length == 0;
  bool found = false;
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (it->name != name) continue;
    found = true;
    if (remove)
      values.erase(it);
    else
      it->value.assign(static_cast<const char*>(value), length);
    // Leaving the loop is required after erase, which invalidates the iterator.
    break;
  }
  if (!found && !remove) values.push_back(SpNamedValue{name, std::string(static_cast<const char*>(value), length)});
  std::unique_ptr<SpRecordBase, FreeRecordBuffer> record(BuildObjectRecord(transId, values));
  if (record) (void)t.session.PutCounted(key, record.get());
  return true;
}

bool CommonCacheMetadataMap::UpdateETag(uint64_t transId, const SpKey128& key, const std::string& etag) {
  MapTransaction t(Store(), transId, "UpdateETag", kOriginLocal);
  if (!t.Open()) return false;
  SpDirRecord* r = t.session.GetRecord(key);
  if (!r) return false;
  // The tag is kept as the record's target string. An equal tag returns before any copy or put; a
  // different one needs a replacement record with the same path.
  if (etag == r->Target()) return true;
  SpDirRecordPtr copy = CopyRecordAs(transId, r, r->Path(), etag.c_str());
  return copy && t.Put(key, copy.get());
}
