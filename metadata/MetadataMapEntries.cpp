// Adding entries (listed, created, placeholders of files being written)
// and keeping each parent's record listing its children.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/CloudLog.h"
#include "metadata/CommonCacheMetadataMap.h"
#include "metadata/DirRecordCopy.h"

namespace {

constexpr uint64_t kGrowth = 5;


bool DirListsKey(const SpDirRecord* r, const SpKey128& key) {
  const uint32_t n = std::min(r->dirEntriesCount, r->EntryCapacity());
  for (uint32_t i = 0; i < n; ++i) {
    SpKey128 k;
    std::memcpy(&k, r->Entries() + 16 * size_t{i}, sizeof k);
    if (SpKey128Equal(k, key)) return true;
  }
  return false;
}

void AppendKey(SpDirRecord* r, const SpKey128& key) {
  std::memcpy(r->Entries() + 16 * size_t{r->dirEntriesCount}, &key, sizeof key);
  __atomic_add_fetch(&r->dirEntriesCount, 1u, __ATOMIC_ACQ_REL);
}

}  // namespace

bool CommonCacheMetadataMap::JustAddFileEntry(MapTransaction& t, const CloudList::TransportRecord& rec,
                                              const AttributeRecords* attributes, uint32_t detail,
                                              uint32_t requested, uint32_t origin) {
  CloudLogPrintf(LOG_DEV, "JustAddFileEntry '%s'\n", rec.path.c_str());
  const bool isDirKind = rec.kind == 'D';
  const std::string path = ApplyPathForm(rec.path, isDirKind ? kFormDir : kFormFile);
  uint32_t type = isDirKind ? S_IFDIR : S_IFREG;

  // Link data: a target, and on an original its back links.
  uint32_t linkFlags = 0;
  std::string target;
  std::vector<std::string> backLinks;
  const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(&rec);
  if (link) {
    if (CloudList::IsSymlinkKind(rec.kind)) {
      type = S_IFLNK;
      linkFlags |= kSpSymlink;
    }
    if (CloudList::IsHardLinkName(rec.kind) || CloudList::IsHardLinkOriginal(rec.kind)) linkFlags |= kSpHardlink;
    if (CloudList::IsHardLinkOriginal(rec.kind)) {
      linkFlags |= kSpHardOriginal;
      backLinks = static_cast<const CloudList::TransportRecordHardLink*>(link)->backLinks;
    }
    target = link->target;
  }
  const uint64_t linkSlots = linkFlags ? LinkDataSlots(target, backLinks) : 0;
  const CloudList::TransportStat* st = rec.GetStat();

  const SpKey128 key = RecordKey(path, "JustAddFileEntry");
  SpDirRecord* old = t.session.GetRecord(key);
  if (old && (origin & 0xf) == kOriginListing && (old->Flags() & kSpDeleteRequested))
    CloudLogPrintf(LOG_DEBUG, "JustAddFileEntry WARNING: '%s' is pending async deletion but being re-added by listing",
                   path.c_str());

  bool replace = !old;
  if (old) {
    const uint32_t f = old->Flags();
    const StatEntry& s = old->stat;
    if (linkFlags && old->EntryCapacity() < linkSlots) replace = true;
    if ((s.mode & S_IFMT) != type) replace = true;
    if ((f & kSpLinkFlags) != linkFlags) replace = true;
    if (link) {
      const char* oldTarget = old->LinkTarget();
      if (!(f & kSpSymlink) || !oldTarget || target != oldTarget) replace = true;
    }
    if (s.linkKey != rec.GetLinkKey()) replace = true;
    if (st && (s.mode != st->mode || s.uid != st->uid || s.gid != st->gid || s.size != st->size ||
               s.atimeSec != st->atime.seconds || s.atimeNsec != st->atime.nanoseconds || s.mtimeSec != st->mtime.seconds ||
               s.mtimeNsec != st->mtime.nanoseconds || s.ctimeSec != st->ctime.seconds || s.ctimeNsec != st->ctime.nanoseconds ||
               rec.etag != old->Target()))
      replace = true;
    if ((linkFlags & kSpHardOriginal) && old->BackLinks() != backLinks) replace = true;
    if (f < kPopulated) replace = true;  // only populated records are updated in place
  }

  SpDirRecord* r = nullptr;
  SpDirRecordPtr built;
  if (!replace) {
    r = old;
    t.NoteModify(key, r);
    const uint32_t f = r->Flags();
    uint32_t word;
    if (detail & kSpInjected) {
      word = (f & ~0xf0000u) | detail;
    } else {
      word = f & ~uint32_t{kSpInjected};
      if (word <= 0xfffe) word |= kSpCloudStat;
      word = MergeDetailLevel(word, detail);
    }
    __atomic_store_n(&r->detailLevel, MergeModeBits(word, requested), __ATOMIC_RELEASE);
    t.SetExpiry(key, r, 100);
    if (!(__atomic_load_n(&r->writerLock, __ATOMIC_ACQUIRE) & 1))
      __atomic_store_n(&r->ownerPid, t.session.Pid(), __ATOMIC_RELEASE);
  } else {
    // The listing's ETag and LastModified are the object's own, the same
    // in every store: version tags built from them agree across processes.
    built.reset(SpDirRecord::Allocate(t.session.TransId(), path.c_str(), rec.etag.c_str(), linkSlots,
                                      linkSlots ? (uint64_t{1} << 60) + linkSlots : kGrowth, t.session.Pid()));
    if (!built) return false;  // a path too long for any record
    r = built.get();
    if (rec.mtimeMs != 0) r->cloudTimeMs = rec.mtimeMs;
    if (st) {
      r->stat.uid = st->uid;
      r->stat.gid = st->gid;
      r->stat.atimeSec = st->atime.seconds;
      r->stat.atimeNsec = st->atime.nanoseconds;
      r->stat.mtimeSec = st->mtime.seconds;
      r->stat.mtimeNsec = st->mtime.nanoseconds;
      r->stat.ctimeSec = st->ctime.seconds;
      r->stat.ctimeNsec = st->ctime.nanoseconds;
      r->stat.size = st->size;
      r->stat.mode = type | (st->mode & 07777);
    } else {
      r->stat.uid = static_cast<uint32_t>(-1);
      r->stat.mode = type;
    }
    r->detailLevel = MergeModeBits(detail | linkFlags, requested);
    r->ownerPid = t.session.Pid();
    r->stat.linkKey = rec.GetLinkKey();
    if (linkFlags) {
      const std::string data = PackLinkData(target, backLinks);
      std::memcpy(r->Entries(), data.data(), std::min<size_t>(data.size(), 16 * size_t{r->EntryCapacity()}));
    }
  }

  __atomic_store_n(&r->stat.size, rec.size, __ATOMIC_RELEASE);
  r->updateTimeMs = t.session.NowMs();
  if (!st && (built || attributes || r->stat.uid == static_cast<uint32_t>(-1))) {
    uint64_t mtimeMs = rec.mtimeMs;
    if (mtimeMs != 0) r->cloudTimeMs = mtimeMs;
    if (type != S_IFDIR && mtimeMs == 0) mtimeMs = NowMs();
    r->stat.mtimeSec = static_cast<int64_t>(mtimeMs / 1000);
    r->stat.mtimeNsec = static_cast<int64_t>(mtimeMs % 1000) * 1000000;
    (void)GetOwnershipAndPermissions(path, r->stat, attributes, type, false);
  }
  if ((origin & 0xf) == kOriginLocal) t.events.RecordEvent(path, kEventCreated, type == S_IFDIR, -1, 0);
  if (built && !t.Put(key, built.get())) return false;
  return true;
}

bool CommonCacheMetadataMap::AddFileEntry(uint64_t transId, const CloudList::RecordPtr& record,
                                          const AttributeRecords* attributes, uint32_t origin) {
  if (!record) return false;
  MapTransaction t(Store(), transId, "AddFileEntry", origin);
  if (!t.Open()) return false;
  if (!JustAddFileEntry(t, *record, attributes, kSpCloudStat, 0, origin)) return false;
  if (record->kind == 'D') return LinkToParent(t, ApplyPathForm(record->path, kFormDir), kFormDir, false);
  return LinkToParent(t, record->path, kFormAsGiven, false);
}

bool CommonCacheMetadataMap::AddFilePlaceHolderEntry(uint64_t transId, const std::string& path, bool creating,
                                                     uint32_t origin) {
  MapTransaction t(Store(), transId, "AddFilePlaceHolderEntry", origin);
  if (!t.Open()) return false;
  uint64_t size = 0;
  uint32_t detail = kSpInjected, requested = 0;
  if (creating) {
    requested = kSpCreateRequested;
  } else {
    // A file reopened for writing keeps what is known of it.
    if (const SpDirRecord* old = t.session.GetRecord(RecordKey(ApplyPathForm(path, kFormFile), "AddFilePlaceHolderEntry"))) {
      if (old->Flags() >= kPopulated) size = old->stat.size;
      if (old->Flags() >= 0x20000) detail |= kSpClouddirent;
    }
    if ((origin & 0xf) == kOriginLocal) origin = kOriginRecursiveListing;
  }
  auto record = CloudList::MakeTransportRecord('F', path, "", "", size, 0);
  if (!JustAddFileEntry(t, *record, nullptr, detail, requested, origin)) return false;
  return LinkToParent(t, path, kFormAsGiven, false);
}

void CommonCacheMetadataMap::AddFileAndOrDirEntry(uint64_t transId, const std::string& path,
                                                  const CloudList::RecordPtr& file,
                                                  const CloudList::RecordPtr& dir,
                                                  const std::vector<CloudList::RecordPtr>* children,
                                                  const AttributeRecords* attributes, uint32_t origin) {
  (void)origin;  // listing results: every entry is added with the listing's origin
  MapTransaction t(Store(), transId, "AddFileAndOrDirEntry", kOriginListing);
  if (!t.Open()) return;
  // A child list that is there but empty is a listing too: the directory
  // is stored as listed and empty, so its next readdir asks nothing.
  const bool haveChildren = children != nullptr;
  if (file && JustAddFileEntry(t, *file, attributes, kSpCloudStat, 0, kOriginListing))
    (void)LinkToParent(t, path, kFormAsGiven, false);
  if (dir) {
    const bool added = haveChildren ? JustInsertDirObject(t, dir->path, dir.get(), *children, attributes, kOriginListing)
                                    : JustAddFileEntry(t, *dir, attributes, kSpCloudStat, 0, kOriginListing);
    if (added) (void)LinkToParent(t, ApplyPathForm(dir->path, kFormDir), kFormAsGiven, false);
  } else if (haveChildren) {
    for (const auto& child : *children)
      if (child && JustAddFileEntry(t, *child, attributes, kSpCloudStat, 0, kOriginListing))
        (void)LinkToParent(t, child->path, kFormAsGiven, false);
  }
}

bool CommonCacheMetadataMap::AddObjectToParentDir(MapTransaction& t, const std::string& parent, const SpKey128& child,
                                                  bool mark) {
  const SpKey128 key = RecordKey(parent, "AddObjectToParentDir");
  const uint32_t markerWord = kSpDirlist | (mark ? kSpCreateRequested : 0u);
  SpDirRecord* p = t.session.GetRecord(key);
  bool listed = false, wasMarker = false;
  if (p) {
    listed = DirListsKey(p, child);
    wasMarker = p->Flags() < kPopulated;
    if (listed && !wasMarker) return false;
  }
  // The child's modification time, read before anything is stored.
  uint64_t childTime = 0;
  if (const SpDirRecord* c = t.session.GetRecord(child)) childTime = c->cloudTimeMs;

  SpDirRecordPtr built;
  SpDirRecord* target = nullptr;
  if (p && p->dirEntriesCount < p->EntryCapacity()) {
    p->verify("Before AddObjectToParentDir append", key);
    t.NoteModify(key, p);
    target = p;
  } else if (p) {
    p->verify("AddObjectToParentDir duplicated before append -  gotOld", key);
    built.reset(SpDirRecord::CopyWithRoom(t.session.TransId(), p, kGrowth));
    if (!built) return false;
    built->verify("AddObjectToParentDir duplicated before append - writeNew", key);
    target = built.get();
  } else {
    built.reset(SpDirRecord::Allocate(t.session.TransId(), parent.c_str(), "", 1, kGrowth));
    if (!built) return false;
    built->detailLevel = markerWord;
    (void)GetOwnershipAndPermissions(parent, built->stat, nullptr, S_IFDIR, false);
    built->verify("AddObjectToParentDir - brand new record", key);
    target = built.get();
  }
  if (wasMarker) __atomic_store_n(&target->detailLevel, markerWord, __ATOMIC_RELEASE);
  if (!listed && target->dirEntriesCount < target->EntryCapacity()) AppendKey(target, child);
  if (childTime > target->cloudTimeMs) target->cloudTimeMs = childTime;
  if (built) {
    if (!t.Put(key, built.get())) return false;
  } else {
    t.SetExpiry(key, target, 100);
  }
  // A new or marker parent links itself in turn, up to the first populated
  // ancestor or the bucket.
  if (!p || wasMarker) (void)LinkToParent(t, parent, kFormAsGiven, mark);
  return true;
}

bool CommonCacheMetadataMap::LinkToParent(MapTransaction& t, const std::string& path, int form, bool mark) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || (slash > 0 && p[slash - 1] == '/')) return false;
  // The scheme's root ("s3://") lists the buckets and has no parent: its
  // text cut at a slash ("s3:/") names no record.
  const size_t scheme = path.find("://");
  if (scheme != std::string::npos && slash <= scheme + 2) return false;
  const std::string parent = p.substr(0, slash + 1);
  return AddObjectToParentDir(t, parent, RecordKey(ApplyPathForm(path, form), "LinkToParent"), mark);
}
