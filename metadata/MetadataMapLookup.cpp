// Looking paths up under the expiry rules, and reading directory records
// back as listing records.
//
// A lookup answers from its read session and only notes the renewals it
// would make; they are applied afterwards in one write session that is
// tried without waiting, rereading each record and renewing it only while
// it is still the same record (same transaction number). Renewals are best
// effort: no answer depends on them, and a busy store skips them.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/CloudLog.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "metadata/CommonCacheMetadataMap.h"

namespace {

constexpr uint64_t kParentRenewWindowMs = 30000;
constexpr uint64_t kExpiredTooLongMs = 3600000;
constexpr char kHiddenFolderMarker[] = "\x2E\xF3\xBB\xBE\x80";

const SpDirRecord* DirRecordOf(SpRecordBase* r) {
  return r && SpIsClass(r->objectClass, kSpDirRecordClass) ? static_cast<const SpDirRecord*>(r) : nullptr;
}

bool InHiddenFolder(const std::string& path) { return path.find(kHiddenFolderMarker) != std::string::npos; }

// The "/" that ends the bucket part: the first "/" (a second one right after
// it skipped, as in "s3://"), then bucketDepth further ones.
std::optional<size_t> BucketLevel(const std::string& path, int bucketDepth) {
  size_t pos = path.find('/');
  if (pos == std::string::npos) return std::nullopt;
  if (pos + 1 < path.size() && path[pos + 1] == '/') ++pos;
  for (int i = 0; i < bucketDepth; ++i) {
    pos = path.find('/', pos + 1);
    if (pos == std::string::npos) return std::nullopt;
  }
  return pos;
}

// The parent of a path in directory form, as the start of path, or nothing.
std::optional<std::string_view> ParentView(const std::string& path) {
  std::string_view p = path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p.back() == '/') return std::nullopt;
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // A bucket's parent would be the scheme root ("s3://"), which has no
  // record and is not a valid record path.
  if (slash > 0 && p[slash - 1] == '/') return std::nullopt;
  return p.substr(0, slash + 1);
}

std::optional<std::string> ParentPath(const std::string& path) {
  const std::optional<std::string_view> parent = ParentView(path);
  if (!parent) return std::nullopt;
  return std::string(*parent);
}

struct Renewal {
  SpKey128 key;
  uint64_t transId;
  int level;  // 1 the record, 2 its parent
  const char* message;  // logged when applied; %s is the path
  int logLevel;
};

Renewal RenewalOf(const SpDirRecord* r, int level, const char* message = nullptr, int logLevel = LOG_TRACE) {
  return Renewal{SpKey128Hash(kSpDirRecordClass, r->Path()), r->preparePgTransID, level, message, logLevel};
}

}  // namespace

const SpDirRecord* CommonCacheMetadataMap::RetrieveRecord(SessionInst& session, const std::string& path) {
  const SpDirRecord* r = DirRecordOf(session.GetBase(RecordKey(path, "RetrieveRecord")));
  if (r) TrackRecord(r, 1, "ReadSession-Get");
  return r;
}

const SpDirRecord* CommonCacheMetadataMap::ParentDirRecord(SessionInst& session, const std::string& path) {
  auto parent = ParentPath(path);
  if (!parent) return nullptr;
  const SpDirRecord* r = RetrieveRecord(session, *parent);
  if (!r) return nullptr;
  const uint32_t f = r->Flags();
  return ((f & kSpDirlist) && !(f & kSpMinidir)) || f == kSpDirent ? r : nullptr;
}

const SpDirRecord* CommonCacheMetadataMap::AncestorDirRecord(SessionInst& session, const std::string& path,
                                                             int bucketDepth) {
  auto level = BucketLevel(path, bucketDepth);
  if (!level || *level + 1 >= path.size()) return nullptr;
  std::string current = path;
  for (;;) {
    auto parent = ParentPath(current);
    // Only ancestors below the bucket level count; "//" ends the walk.
    if (!parent || parent->size() <= *level + 1) return nullptr;
    if (parent->size() >= 2 && (*parent)[parent->size() - 2] == '/') return nullptr;
    if (const SpDirRecord* r = ParentDirRecord(session, current)) return r;
    current = *parent;
  }
}

bool CommonCacheMetadataMap::ParentExpiryMemo::LastsUntil(std::string_view folder, uint64_t t) {
  if (busy_.test_and_set(std::memory_order_acquire)) return false;
  const bool lasts = expiry_ != 0 && expiry_ >= t && folder == folder_;
  busy_.clear(std::memory_order_release);
  return lasts;
}

void CommonCacheMetadataMap::ParentExpiryMemo::Note(std::string_view folder, uint64_t expiry) {
  if (busy_.test_and_set(std::memory_order_acquire)) return;
  if (folder != folder_) folder_.assign(folder);
  expiry_ = expiry;
  busy_.clear(std::memory_order_release);
}

MetadataRecordHandle CommonCacheMetadataMap::RecordHandle(const std::string& path, bool wait) {
  MetadataRecordHandle h;
  SharePersist* store = Store();
  if (!store) return h;
  h.session = wait ? store->BeginReadSession() : store->TryBeginReadSession();
  if (h.session.HasTxn()) h.record = RetrieveRecord(h.session, path);
  if (!h.record) h.session = SessionInst();
  return h;
}

MetadataRecordHandle CommonCacheMetadataMap::GetRecordHandle(const std::string& path) { return RecordHandle(path, true); }

MetadataRecordHandle CommonCacheMetadataMap::TryGetRecordHandle(const std::string& path) {
  return RecordHandle(path, false);
}

int64_t CommonCacheMetadataMap::StoredSize(const SpKey128& key) {
  SharePersist* store = Store();
  if (!store) return -1;
  SessionInst session = store->BeginReadSession();
  if (!session.HasTxn()) return -1;
  const SpDirRecord* r = DirRecordOf(session.GetBase(key));
  if (!r || r->Flags() < kPopulated || (r->Flags() & kSpDeletionMask) != 0) return -1;
  return static_cast<int64_t>(r->stat.size);
}

MetadataRecordHandle CommonCacheMetadataMap::LookupRecord(const std::string& path, bool tryDirForm, int bucketDepth,
                                                          bool returnMarkers) {
  MetadataRecordHandle h;
  SharePersist* store = Store();
  if (!store) return h;
  // A path too long for any record can never have one: "known absent"
  // would deny an object the cache merely cannot hold.
  if (SpDirRecord::NameBlocks(path.size(), 0) > 255) return h;
  h.session = store->BeginReadSession();
  if (!h.session.HasTxn()) return h;
  SessionInst& s = h.session;
  const uint64_t now = s.NowMs();
  const bool notHidden = !InHiddenFolder(path);
  std::vector<Renewal> renewals;

  auto empty = [&]() {
    h.session = SessionInst();
    h.record = nullptr;
    return std::move(h);
  };
  auto knownAbsent = [&]() {
    h.session = SessionInst();
    h.record = nullptr;
    h.knownAbsent = true;
    return std::move(h);
  };
  // Applies the noted renewals and reads the chosen record again.
  auto answer = [&](const SpDirRecord* record) {
    h.record = record;
    if (renewals.empty()) return std::move(h);
    const SpKey128 key = SpKey128Hash(kSpDirRecordClass, record->Path());
    h.session = SessionInst();
    h.record = nullptr;
    {
      WriteSession w = store->TryBeginWriteSession(1, "CommonCacheMetadataMap::LookupRecord");
      for (const Renewal& r : renewals) {
        if (!w.HasTxn()) break;
        SpDirRecord* live = w.GetRecord(r.key);
        if (!live || live->preparePgTransID != r.transId) continue;
        live->RenewExpiry(100);
        live->verify("expiry", r.key);
        h.extended = std::max(h.extended, r.level);
        if (r.message) CloudLogPrintf(r.logLevel, r.message, live->Path());
      }
    }
    h.session = store->BeginReadSession();
    h.record = DirRecordOf(h.session.GetBase(key));
    if (!h.record) h.session = SessionInst();
    return std::move(h);
  };

  const SpDirRecord* rec = RetrieveRecord(s, path);
  if (tryDirForm && (path.empty() || path.back() != '/')) {
    // The directory form is made only where it is looked up: a found
    // record with its details needs none.
    if (!rec) {
      rec = RetrieveRecord(s, path + "/");
    } else if (rec->Flags() < 0xffff) {
      if (returnMarkers) {
        if (rec->Flags() & kSpDeleteRequested) renewals.push_back(RenewalOf(rec, 1));
        const SpDirRecord* parent = ParentDirRecord(s, path);
        if (parent && ExpiryIsBefore(parent, now + kParentRenewWindowMs))
          renewals.push_back(
              RenewalOf(parent, 2, "Extended the expiry of deleted record %s and its parent", LOG_DEBUG));
        return answer(rec);
      }
      const SpDirRecord* dir = RetrieveRecord(s, path + "/");
      if (dir && dir->Flags() > 0xffff) rec = dir;
    }
  }

  // Known absent when a fresh ancestor listing is complete, or is the
  // placeholder of a live writer.
  auto ancestorSaysAbsent = [&](bool liveInjectedCounts) {
    if (!notHidden) return false;
    const SpDirRecord* a = AncestorDirRecord(s, path, bucketDepth);
    if (!a || s.IsExpired(a)) return false;
    const uint32_t f = a->Flags();
    if (f & kSpDirComplete) return true;
    return liveInjectedCounts && (f & kSpInjected) && IsProcessAlive(a->ownerPid);
  };

  if (!rec) return ancestorSaysAbsent(true) ? knownAbsent() : empty();

  const uint32_t flags = rec->Flags();
  bool renewed = false;
  const SpDirRecord* parent = nullptr;
  bool toParentCheck = false;

  if (flags & kSpInjected) {
    // A placeholder lives as long as the process that put it in.
    if (!IsProcessAlive(rec->ownerPid)) return empty();
    if (s.IsExpired(rec)) renewals.push_back(RenewalOf(rec, 1));
  } else if (s.IsExpired(rec)) {
    const uint64_t expiry = rec->Expiry();
    const bool tooLong = expiry == 0 || expiry + kExpiredTooLongMs < now;
    bool usable = false;
    if (!tooLong && !(flags & kSpDirComplete)) {
      if (flags & kSpDeleteRequested) {
        usable = true;
      } else {
        parent = ParentDirRecord(s, path);
        if (parent && !s.IsExpired(parent) && (parent->Flags() & kSpDirComplete)) {
          CloudLogPrintf(LOG_TRACE, "Record expired but parent is still good %s", path.c_str());
          usable = true;
        }
      }
    }
    if (!usable) return flags < 0xffff && ancestorSaysAbsent(false) ? knownAbsent() : empty();
    renewals.push_back(RenewalOf(rec, 1));
    renewed = true;
    toParentCheck = true;
  }

  if (!toParentCheck && flags < kPopulated && !(flags & kSpDeleteRequested)) {
    // A deletion marker: below the bucket level the path is known absent.
    auto level = BucketLevel(path, bucketDepth);
    if (level && notHidden && *level + 1 < path.size()) {
      if (returnMarkers) return answer(rec);
      return knownAbsent();
    }
    return empty();
  }

  if (!parent) {
    // Read only to renew it: not while it is known to outlast the window.
    const std::optional<std::string_view> folder = ParentView(path);
    if (folder && !parentExpiry_.LastsUntil(*folder, now + kParentRenewWindowMs)) {
      parent = ParentDirRecord(s, path);
      if (parent) parentExpiry_.Note(*folder, parent->Expiry());
    }
  }
  if (parent) {
    const uint32_t pf = parent->Flags();
    if ((pf & (kSpDirComplete | kSpDeleteRequested)) || (flags & kSpDeleteRequested)) {
      const bool leave = !renewed && s.IsExpired(parent);
      if (!leave && ExpiryIsBefore(parent, now + kParentRenewWindowMs))
        renewals.push_back(RenewalOf(parent, 2, "Extended the expiry of %s parent", LOG_TRACE));
    }
  }
  return answer(rec);
}

CloudList::RecordPtr CommonCacheMetadataMap::MakeTransportRecordFromRecord(const SpDirRecord* r) {
  std::string path = r->Path();
  std::string_view base = path;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const size_t slash = base.rfind('/');
  std::string name(slash == std::string_view::npos ? base : base.substr(slash + 1));
  const uint64_t mtimeMs = TimespecToMs(r->stat.mtimeSec, r->stat.mtimeNsec);
  if (r->Flags() & kSpSymlink) {
    const char* target = r->LinkTarget();
    return CloudList::MakeTransportRecordSymlink(std::move(path), std::move(name), r->Target(), mtimeMs,
                                                 target ? target : "");
  }
  return CloudList::MakeTransportRecord(r->stat.TypeLetter(), std::move(path), std::move(name), r->Target(),
                                        r->stat.size, mtimeMs);
}

std::vector<CloudList::RecordPtr> CommonCacheMetadataMap::ListDirectoryRecords(MetadataRecordHandle& h,
                                                                                        bool* valid) {
  std::vector<CloudList::RecordPtr> out;
  *valid = false;
  const SpDirRecord* dir = h.record;
  if (!dir || !h.session.HasTxn()) return out;
  const uint32_t f = dir->Flags();
  if (!(f & (kSpDirlist | kSpMinidir)) || !(f & kSpDirComplete) || h.session.IsExpired(dir)) return out;
  const uint32_t count = std::min(dir->dirEntriesCount, dir->EntryCapacity());
  for (uint32_t i = 0; i < count; ++i) {
    SpKey128 key;
    std::memcpy(&key, dir->Entries() + 16 * size_t{i}, sizeof key);
    const SpDirRecord* child = DirRecordOf(h.session.GetBase(key));
    if (!child || child->Flags() < 0xffff || (child->Flags() & kSpDeleteRequested)) continue;
    if (h.session.IsExpired(child)) {
      out.clear();
      return out;  // a stale child: the listing must be fetched again
    }
    out.push_back(MakeTransportRecordFromRecord(child));
  }
  *valid = true;
  return out;
}
