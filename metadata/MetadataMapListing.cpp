// Writing a directory listed from the cloud into the shared store as one
// complete listing: the directory's record with its child keys and one
// record per child. What live processes know better than the listing
// (entries they are creating, entries deleted after the listing began,
// entries held by a live writer) is kept; what has vanished is dropped.
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/CloudLog.h"
#include "common/GlobalOptions.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/DirRecordCopy.h"

namespace {

constexpr uint64_t kGrowth = 5;
constexpr uint32_t kSpClouddirentChild = kSpClouddirent;
constexpr uint32_t kSpPlainSymlink = kSpSymlink | 0x200000;
constexpr uint32_t kListingWord = kSpDirComplete | kSpDirlist | kSpCloudStat;
constexpr uint32_t kPosixModeBits = 0xe00;

// What the merge does with one child key.
enum NodeState : int {
  kNodeNew = 0,           // from the listing, no old record to merge with
  kNodeDelete = 1,        // vanished from the cloud
  kNodeAppend = 2,        // from the listing, new to the old record
  kNodeListedAndOld = 3,  // in the listing and in the old record
  kNodeKeptNoChild = 4,   // old entry without a child record
  kNodeKept = 5,          // protected, held by a live writer, or deleted here
};

struct MergeNode {
  int state = kNodeNew;
  uint32_t newSlot = 0;
  uint32_t oldSlot = 0;
  uint32_t flags = 0;
  StatEntry stat{};
  uint64_t mtimeMs = 0;
  CloudList::RecordPtr record;
  std::string target;
  std::vector<std::string> backLinks;
  uint64_t slots = 0;
};

// Ordered as the store orders keys, so children are written in key order.
using UpdateList = std::map<SpKey128, MergeNode, SpKey128StoreLess>;

std::string RecordPathOf(const CloudList::TransportRecord& rec) {
  return ApplyPathForm(rec.path, rec.kind == 'D' ? kFormDir : kFormFile);
}

void FillFromListing(MergeNode& node, const CloudList::RecordPtr& rec) {
  node.record = rec;
  node.mtimeMs = rec->mtimeMs;
  node.target.clear();
  node.backLinks.clear();
  node.slots = 0;
  uint32_t type = rec->kind == 'D' ? S_IFDIR : S_IFREG;
  if (CloudList::IsSymlinkKind(rec->kind)) type = S_IFLNK;
  node.stat = StatEntry{};
  node.stat.mode = type;
  node.stat.mtimeSec = static_cast<int64_t>(rec->mtimeMs / 1000);
  node.stat.mtimeNsec = static_cast<int64_t>(rec->mtimeMs % 1000) * 1000000;
  node.stat.size = rec->size;

  if (const auto* hard = dynamic_cast<const CloudList::TransportRecordHardLink*>(rec.get())) {
    node.flags = kSpHardlink;
    if (CloudList::IsHardLinkOriginal(rec->kind)) node.flags |= kSpHardOriginal;
    if (CloudList::IsSymlinkKind(rec->kind)) node.flags |= kSpSymlink;
    node.stat.linkKey = hard->linkKey;
    node.target = hard->target;
    node.backLinks = hard->backLinks;
    node.slots = LinkDataSlots(node.target, node.backLinks);
  } else if (const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(rec.get());
             link && CloudList::IsSymlinkKind(rec->kind)) {
    node.flags = kSpPlainSymlink;
    node.target = link->target;
    node.slots = (node.target.size() + 1) / 16 + 1;
  } else {
    node.flags = type == S_IFDIR ? kSpDirent : kSpClouddirentChild;
  }
}

SpKey128 EntryKey(const SpDirRecord* r, uint32_t i) {
  SpKey128 k;
  std::memcpy(&k, r->Entries() + 16 * size_t{i}, sizeof k);
  return k;
}

void WriteEntryKey(SpDirRecord* r, uint32_t i, const SpKey128& key) {
  std::memcpy(r->Entries() + 16 * size_t{i}, &key, sizeof key);
}

// Counts a record about to change in place and checks it under `tag`.
void NoteChange(MapTransaction& t, const SpKey128& key, const SpDirRecord* r, const char* tag) {
  t.session.Stats().rePuts += 1;
  t.session.Stats().replacedBytes += r->maxRecordSize;
  r->verify(tag, key);
}

bool EraseCounted(MapTransaction& t, const SpKey128& key, uint32_t bytes) {
  if (!t.session.Erase(key)) return false;
  t.session.Stats().erased += 1;
  t.session.Stats().replacedBytes += bytes;
  return true;
}

bool HeldByLiveInjector(const SpDirRecord* r) {
  return (r->Flags() & kSpInjected) && IsProcessAlive(r->ownerPid);
}

void ReleaseDeadInjector(SpDirRecord* r) {
  if ((r->Flags() & kSpInjected) && !IsProcessAlive(r->ownerPid))
    __atomic_and_fetch(&r->detailLevel, ~uint32_t{kSpInjected}, __ATOMIC_ACQ_REL);
}

void SetMtimeMs(StatEntry& st, uint64_t ms) {
  st.mtimeSec = static_cast<int64_t>(ms / 1000);
  st.mtimeNsec = static_cast<int64_t>(ms % 1000) * 1000000;
}

bool TimeLater(int64_t sec, int64_t nsec, int64_t thanSec, int64_t thanNsec) {
  return sec > thanSec || (sec == thanSec && nsec > thanNsec);
}

// The newest child's modification time raises the directory's times.
void RaiseTimes(StatEntry& st, uint64_t newestMs) {
  const int64_t sec = static_cast<int64_t>(newestMs / 1000);
  const int64_t nsec = static_cast<int64_t>(newestMs % 1000) * 1000000;
  if (!TimeLater(sec, nsec, st.mtimeSec, st.mtimeNsec)) return;
  st.mtimeSec = sec;
  st.mtimeNsec = nsec;
  if (TimeLater(sec, nsec, st.ctimeSec, st.ctimeNsec)) {
    st.ctimeSec = sec;
    st.ctimeNsec = nsec;
  }
  if (TimeLater(sec, nsec, st.atimeSec, st.atimeNsec)) {
    st.atimeSec = sec;
    st.atimeNsec = nsec;
  }
}

// A deletion made here after the listing began, expired or not: the
// listing may still name the entry (a removal takes the objects out of the
// bucket later) and proves nothing about it.
bool DeletedSinceListingBegan(MapTransaction& t, const SpDirRecord* r) {
  return (r->Flags() & kSpDeletionMask) && !t.session.NotNewerThanSession(r);
}

// Whether the listing leaves a child's deletion as it is: one made after the
// listing began, or a removal here whose delete is still requested.
bool KeepsChildDeletion(MapTransaction& t, const SpDirRecord* child) {
  const bool removalUnderWay =
      (child->Flags() & kSpDeletionMask) == kDeletedByAction && (child->Flags() & kSpDeleteRequested);
  return removalUnderWay || DeletedSinceListingBegan(t, child);
}

}  // namespace

// Whether an old entry missing from the listing belongs to a create that a
// live process is still carrying out.
static bool CreateProtected(MapTransaction& t, const SpDirRecord* child) {
  if (!(child->Flags() & kSpCreateRequested) || !IsProcessAlive(child->ownerPid)) return false;
  if (child->ownerPid != t.session.Pid()) return true;
  const int32_t maxSecs = GlobalOptions::CreateRequestedProtectionSeconds();
  const long long age = static_cast<long long>(t.session.NowMs()) - static_cast<long long>(child->updateTimeMs);
  if (age <= static_cast<long long>(maxSecs) * 1000) return true;
  CloudLogPrintf(LOG_DEV, "JIDO: createRequested protection expired for '%s' (age=%lldms, max=%ds)", child->Path(),
                 age, maxSecs);
  return false;
}

// A child a listing that misses it must keep: a file a live process is
// creating or writing, whose upload may still be on its way.
static bool HeldForLiveWriter(MapTransaction& t, const SpDirRecord* child) {
  return CreateProtected(t, child) || HeldByLiveInjector(child);
}

bool CommonCacheMetadataMap::KeptByLiveWriter(MapTransaction& t, const SpDirRecord* r) {
  const uint32_t count = std::min(r->dirEntriesCount, r->EntryCapacity());
  for (uint32_t i = 0; i < count; ++i) {
    const SpDirRecord* child = t.session.GetRecord(EntryKey(r, i));
    if (child && HeldForLiveWriter(t, child)) return true;
  }
  return false;
}

bool CommonCacheMetadataMap::FolderKeptByLiveWriter(uint64_t transId, const std::string& dirPath) {
  MapTransaction t(Store(), transId, "FolderKeptByLiveWriter", kOriginListing);
  if (!t.Open()) return false;
  const SpDirRecord* r = t.session.GetRecord(RecordKey(dirPath, "FolderKeptByLiveWriter"));
  return r && KeptByLiveWriter(t, r);
}

bool CommonCacheMetadataMap::InsertDirObject(uint64_t transId, const std::string& path,
                                             const std::vector<CloudList::RecordPtr>& listing,
                                             const AttributeRecords* attributes, uint32_t flags) {
  MapTransaction t(Store(), transId, "InsertDirObject", flags & 0xf);
  if (!t.Open()) return false;
  if (!JustInsertDirObject(t, path, nullptr, listing, attributes, flags)) return false;
  // A directory its parent already lists needs no link: still a success.
  (void)LinkToParent(t, ApplyPathForm(path, kFormDir), kFormDir, (flags & kInsertMkdir) != 0);
  return true;
}

bool CommonCacheMetadataMap::JustInsertDirObject(MapTransaction& t, const std::string& path,
                                                 const CloudList::TransportRecord* own,
                                                 const std::vector<CloudList::RecordPtr>& listing,
                                                 const AttributeRecords* attributes, uint32_t flags) {
  CloudLogPrintf(LOG_DEV, "JustInsertDirObject '%s'", path.c_str());
  const std::string dir = ApplyPathForm(path, kFormDir);
  const bool mkdir = flags & kInsertMkdir, recursive = flags & kInsertRecursive, longExpiry = flags & kInsertLongExpiry;
  const int64_t expiryCode = longExpiry ? 200 : 100;
  const SpKey128 dirKey = RecordKey(dir, "JustInsertDirObject");
  SpDirRecord* old = t.session.GetRecord(dirKey);

  if (old) {
    const bool newer = !t.session.IsStale(old);
    // A deletion made after the listing began, or one a recursive listing
    // meets, is not undone; only mkdir may overwrite it.
    if ((old->Flags() & kSpDeletionMask) && !mkdir && (recursive || DeletedSinceListingBegan(t, old))) return false;
    if (newer && (recursive || (old->Flags() & kSpDirComplete))) {
      if (longExpiry) {
        CloudLogPrintf(LOG_TRACE, "Marking directory %s with long expiry", dir.c_str());
        NoteChange(t, dirKey, old, "JustInsertDirObject-modify-long-expiry");
        t.session.SetExpiry(old, 200);
      }
      return false;
    }
  }
  if (longExpiry) CloudLogPrintf(LOG_TRACE, "Inserting directory %s with long expiry", dir.c_str());

  // The listing, one node per key; a later duplicate replaces the data.
  UpdateList nodes;
  uint64_t newestMs = 0;
  for (const auto& rec : listing) {
    if (!rec) continue;
    const SpKey128 key = RecordKey(RecordPathOf(*rec), "JIDO_MakeUpdateListFromCloudList");
    // The folder's own marker object, which an S3 listing of its prefix
    // names too, is not a child: as one it would replace this record.
    if (SpKey128Equal(key, dirKey)) continue;
    newestMs = std::max(newestMs, rec->mtimeMs);
    auto [it, inserted] = nodes.try_emplace(key);
    if (inserted) it->second.newSlot = static_cast<uint32_t>(nodes.size() - 1);
    FillFromListing(it->second, rec);
  }
  uint32_t slotCount = static_cast<uint32_t>(nodes.size());
  uint32_t newEntries = slotCount;

  const uint32_t oldCount = old ? std::min(old->dirEntriesCount, old->EntryCapacity()) : 0;
  if (old) {
    newEntries = 0;
    for (uint32_t i = 0; i < oldCount; ++i) {
      const SpKey128 key = EntryKey(old, i);
      auto it = nodes.find(key);
      SpDirRecord* child = t.session.GetRecord(key);
      if (it != nodes.end()) {
        MergeNode& node = it->second;
        if (node.state != kNodeNew) continue;  // a duplicate old entry
        node.state = kNodeListedAndOld;
        node.oldSlot = i;
        if (child && (child->Flags() & kSpDeletionMask) == kDeletedByAction) {
          if (KeepsChildDeletion(t, child)) {
            node.flags = (child->Flags() & kSpDeleteRequested) | kDeletedByAction;
            node.stat.size = 0;
            node.state = kNodeKept;
          } else {
            // An old local deletion the cloud no longer confirms: the child
            // is made again from the listing.
            (void)EraseCounted(t, key, child->maxRecordSize);
          }
        }
        continue;
      }
      MergeNode& node = nodes[key];
      if (!child) {
        node.state = kNodeKeptNoChild;
      } else {
        node.flags = child->Flags();
        node.stat = child->stat;
        if (HeldForLiveWriter(t, child)) {
          node.state = kNodeKept;
        } else {
          const std::string childPath = child->Path();
          if ((child->Flags() & kSpDeletionMask) == 0)
            (void)JustDeleteObject(t, childPath, kDeletedByUpdate, kOriginLocal);
          node.state = kNodeDelete;
        }
      }
      if (node.state != kNodeDelete) node.newSlot = slotCount++;
    }
    uint32_t appendAt = oldCount;
    for (auto& [key, node] : nodes) {
      if (node.state != kNodeNew) continue;
      node.state = kNodeAppend;
      node.oldSlot = appendAt++;
      ++newEntries;
    }
  }

  // Changed in place when the new entries fit and the record already holds
  // a complete listing (or holds nothing at all).
  bool inPlace = old && old->Flags() >= kPopulated && oldCount + newEntries <= old->EntryCapacity() &&
                 ((old->Flags() & kSpDirComplete) || (oldCount == 0 && newEntries == 0));

  StatEntry dirStat{};
  dirStat.mode = S_IFDIR;
  SetMtimeMs(dirStat, own ? own->mtimeMs : newestMs);
  const bool haveAttr = GetOwnershipAndPermissions(dir, dirStat, attributes, 0, false);
  if (inPlace && haveAttr && !dirStat.SameAs(old->stat)) inPlace = false;
  // A listing of the directory's own entries reads nothing of its own
  // attributes (they sit in its parent's hidden folder): rebuilt, the
  // record keeps what it held, as one changed in place does. Given the
  // defaults, the next change of the directory (a file moved in touches
  // its time) would file them as its mode and owner.
  if (!haveAttr && old && old->Flags() >= kPopulated) dirStat = old->stat;
  if (inPlace) NoteChange(t, dirKey, old, "JustInsertDirObject-modify-parent");

  const uint32_t requested = mkdir ? kSpCreateRequested : old ? (old->Flags() & kSpDeleteRequested) : 0u;

  SpDirRecordPtr built;
  if (inPlace) {
    for (const auto& [key, node] : nodes)
      if (node.state == kNodeAppend) WriteEntryKey(old, node.oldSlot, key);
  } else {
    built.reset(SpDirRecord::Allocate(t.session.TransId(), dir.c_str(), own ? own->etag.c_str() : "", slotCount,
                                      kGrowth, t.session.Pid()));
    if (!built) return false;
    built->detailLevel = MergeModeBits(kListingWord, requested);
    built->stat = dirStat;
    built->stat.mode = S_IFDIR | (dirStat.mode & 0777);
    built->stat.size = own ? own->size : 0;
    built->cloudTimeMs = own ? own->mtimeMs : newestMs;
    built->updateTimeMs = t.session.NowMs();
    for (const auto& [key, node] : nodes)
      if (node.state != kNodeDelete) WriteEntryKey(built.get(), node.newSlot, key);
    built->dirEntriesCount = slotCount;
  }

  // The entries share the folder's bucket, and so its POSIX mode: asked
  // once here, not once for each entry.
  const bool childrenPosix = !nodes.empty() && PosixApplies(dir);
  uint64_t newestCreatedMs = 0;
  for (auto& [key, node] : nodes) {
    switch (node.state) {
      case kNodeNew:
      case kNodeAppend:
      case kNodeListedAndOld:
        UpdateOrCreateChild(t, key, node.record, node.flags, node.stat, node.target, node.backLinks, node.slots,
                            attributes, childrenPosix, &newestCreatedMs);
        break;
      case kNodeDelete:
        DeleteListedChild(t, key);
        break;
      default:
        break;
    }
  }

  SpDirRecord* target = built.get();
  if (inPlace) {
    // Puts of the children may have moved the record.
    target = t.session.GetRecord(dirKey);
    if (!target) return false;
    if (target != old) target->verify("JustInsertDirObject-modify-parent-moved", dirKey);
    ReleaseDeadInjector(target);
    __atomic_add_fetch(&target->dirEntriesCount, newEntries, __ATOMIC_ACQ_REL);
    t.session.SetExpiry(target, expiryCode);
    const uint32_t word = (target->Flags() | kListingWord) & ~kPosixModeBits;
    __atomic_store_n(&target->detailLevel, MergeModeBits(word, requested), __ATOMIC_RELEASE);
    target->updateTimeMs = t.session.NowMs();
  }
  if (newestCreatedMs) RaiseTimes(target->stat, newestCreatedMs);

  if ((flags & 0xf) == kOriginLocal) {
    t.events.RecordEvent(dir, kEventCreated, true, -1, 0);
    if (!listing.empty() && listing.front())
      CloudLogPrintf(LOG_WARNING, "JustAddDirObject '%s' from MKDIR but has %i child objects including '%s' which have not been logged.\n",
                     dir.c_str(), static_cast<int>(listing.size()), listing.front()->path.c_str());
  }
  if (built) {
    t.session.SetExpiry(built.get(), expiryCode);
    return t.Put(dirKey, built.get());
  }
  return true;
}

void CommonCacheMetadataMap::UpdateOrCreateChild(MapTransaction& t, const SpKey128& key,
                                                 const CloudList::RecordPtr& rec, uint32_t flags,
                                                 const StatEntry& stat, const std::string& target,
                                                 const std::vector<std::string>& backLinks, uint64_t slots,
                                                 const AttributeRecords* attributes, bool posixApplies,
                                                 uint64_t* newestCreatedMs) {
  const std::string path = RecordPathOf(*rec);
  const uint32_t type = stat.mode & S_IFMT;
  SpDirRecord* c = t.session.GetRecord(key);
  if (c && !t.session.IsStale(c)) return;  // written after this listing began
  if (c && HeldByLiveInjector(c)) return;
  // Reached, too, for a child the folder's record does not list (that
  // record collected, or listed again without it): its marker is all that
  // tells of the removal, and in a tree listing the child's own listing,
  // applied next, makes its entries again when it is live.
  if (c && KeepsChildDeletion(t, c)) return;

  bool reusable = c && (c->stat.mode & S_IFMT) == type && (c->Flags() & kSpLinkFlags) == (flags & kSpLinkFlags) &&
                  rec->etag == c->Target();
  if (reusable && (flags & kSpLinkFlags)) {
    const char* oldTarget = c->LinkTarget();
    reusable = oldTarget && target == oldTarget && !StringListsDiffer(c->BackLinks(), backLinks);
  }

  if (reusable && c->Flags() >= kPopulated) {
    StatEntry owned = c->stat;
    const bool foundAttr = GetOwnershipAndPermissions(path, owned, attributes, type, false, posixApplies);
    const bool fresh = !t.session.IsExpired(c);
    if (!fresh || !foundAttr || owned.SameAs(c->stat)) {
      NoteChange(t, key, c, "JustInsertDirObject-modify-child");
      const bool createNoted = (c->Flags() & kSpCreateRequested) && !(__atomic_load_n(&c->writerLock, __ATOMIC_ACQUIRE) & 1);
      ReleaseDeadInjector(c);
      if (!fresh) {
        if (!c->stat.SameContent(stat)) c->stat = stat;
        __atomic_and_fetch(&c->detailLevel, ~uint32_t{kSpDirComplete}, __ATOMIC_ACQ_REL);
        c->stat.mtimeSec = stat.mtimeSec;
        c->stat.mtimeNsec = stat.mtimeNsec;
        (void)GetOwnershipAndPermissions(path, c->stat, attributes, type, false, posixApplies);
        c->verify("JustInsertDirObject Update existing child", key);
      } else if (rec->size != static_cast<uint64_t>(-1) && rec->size != c->stat.size) {
        __atomic_store_n(&c->stat.size, rec->size, __ATOMIC_RELEASE);
        c->verify("JustInsertDirObject Keep existing child - update size", key);
      }
      if ((flags & kSpDeletionMask) != kDeletedByAction) t.session.SetExpiry(c, 100);
      if (createNoted) {
        __atomic_and_fetch(&c->detailLevel, ~uint32_t{kSpCreateRequested}, __ATOMIC_ACQ_REL);
        __atomic_store_n(&c->ownerPid, 0, __ATOMIC_RELEASE);
      }
      c->updateTimeMs = t.session.NowMs();
      return;
    }
  }
  if (reusable && (c->Flags() & kSpDeletionMask) == kDeletedByAction &&
      (flags & kSpDeletionMask) == kDeletedByAction)
    return;

  // A new record. A fresh complete listing of the same kind keeps its entries.
  const bool keepListing = c && !t.session.IsExpired(c) && (c->Flags() & kSpDirComplete) &&
                           (c->Flags() & ~uint32_t{kSpDirComplete}) == (flags & ~uint32_t{kSpDirComplete});
  const uint32_t keptCount = keepListing ? std::min(c->dirEntriesCount, c->EntryCapacity()) : 0;
  SpDirRecordPtr r(SpDirRecord::Allocate(t.session.TransId(), path.c_str(), rec->etag.c_str(),
                                         keepListing ? keptCount : slots, kGrowth, t.session.Pid()));
  if (!r) return;
  if (keepListing) {
    std::memcpy(r->Entries(), c->Entries(), 16 * size_t{keptCount});
    r->dirEntriesCount = keptCount;
    r->detailLevel = c->Flags();
  } else {
    r->detailLevel = flags;
    if (flags & kSpLinkFlags) {
      const std::string data = PackLinkData(target, backLinks);
      std::memcpy(r->Entries(), data.data(), std::min<size_t>(data.size(), 16 * size_t{r->EntryCapacity()}));
    }
  }
  r->stat = stat;
  r->cloudTimeMs = rec->mtimeMs;
  r->updateTimeMs = t.session.NowMs();
  if (!GetOwnershipAndPermissions(path, r->stat, attributes, type, false, posixApplies))
    *newestCreatedMs = std::max(*newestCreatedMs, rec->mtimeMs);
  if ((flags & kSpDeletionMask) != kDeletedByAction) t.session.SetExpiry(r.get(), 100);
  if (!t.Put(key, r.get())) return;
  // Read back only to check it: GetRecord would put the record a second
  // time, to be changed, for every new child of the listing.
  const SpRecordBase* back = t.session.GetBase(key);
  if (back && SpIsClass(back->objectClass, kSpDirRecordClass))
    static_cast<const SpDirRecord*>(back)->verify("JustInsertDirObject put Readback", key);
}

void CommonCacheMetadataMap::DeleteListedChild(MapTransaction& t, const SpKey128& key) {
  SpDirRecord* c = t.session.GetRecord(key);
  if (!c) {
    // Another class or a variant this map does not read: not a child.
    if (SpRecordBase* other = t.session.GetBase(key)) (void)EraseCounted(t, key, other->maxRecordSize);
    return;
  }
  if (!t.session.IsStale(c)) return;
  c->verify("JustInsertDirObject-modify-rm-child", key);
  if (HeldByLiveInjector(c)) return;
  if (c->Flags() == kDeletedByUpdate) {
    (void)EraseCounted(t, key, c->maxRecordSize);
    return;
  }
  NoteChange(t, key, c, "JustInsertDirObject delete child");
  __atomic_store_n(&c->detailLevel, kDeletedByUpdate, __ATOMIC_RELEASE);
  t.session.SetExpiry(c, 100);
}
