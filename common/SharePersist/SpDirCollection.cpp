// The collection handler of directory records, registered with the store's
// collector when the collector is linked. It lives apart from the bulk
// visitors: the cloud engine builds visitors of its own, while the collector
// and its handlers exist once per process.
#include <string>

#include "common/SharePersist/SharePersist.h"
#include "common/SharePersist/SpDirRecord.h"

namespace {

// The folder holding path in directory form: one trailing '/' dropped, then
// up to and including the last '/'. Empty when there is none or it would
// end in "//" (the scheme).
std::string ParentFolder(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  std::string parent = p.substr(0, slash + 1);
  if (parent.size() >= 2 && parent[parent.size() - 2] == '/') return "";
  return parent;
}

// The listing record a parent must be to vouch for its children.
bool IsListingParent(uint32_t flags) {
  return ((flags & kSpDirlist) && !(flags & kSpMinidir)) || flags == kSpDirent;
}

}  // namespace

bool CollectDirRecord(const SpKey128& key, SpRecordBase* base, WriteSession& session) {
  auto* record = static_cast<SpDirRecord*>(base);
  if (!session.IsExpired(record)) return false;
  // A record a live process holds stays, and so does the marker of an
  // entry whose removal a live process is still carrying out: its objects
  // leave the bucket later, a listing taken meanwhile still names them, and
  // with the marker gone that listing made the entry again (and the removal,
  // finding it live, left the objects where they were).
  if ((record->Flags() & (kSpInjected | kSpDeleteRequested)) && IsProcessAlive(record->ownerPid)) return false;
  std::string parentPath = ParentFolder(record->Path());
  SpDirRecord* parent = nullptr;
  if (!parentPath.empty()) {
    SpRecordBase* p = session.GetBase(SpKey128Hash(kSpDirRecordClass, parentPath));
    if (p && SpIsClass(p->objectClass, kSpDirRecordClass) && IsListingParent(static_cast<SpDirRecord*>(p)->Flags()))
      parent = static_cast<SpDirRecord*>(p);
  }
  if (!parent) return true;
  if (!session.IsExpired(parent)) return false;
  const uint64_t pe = parent->Expiry();
  if ((parent->Flags() & kSpDeleteRequested) && (pe == 0 || pe + 3600000 < session.NowMs())) return false;
  ++session.Stats().handlerRecords;
  session.Stats().handlerBytes += parent->maxRecordSize;
  parent->verify("GC", {});
  __atomic_and_fetch(&parent->detailLevel, ~uint32_t{kSpDirComplete}, __ATOMIC_ACQ_REL);  // listing no longer complete
  return true;
}

// Registered at load; the collector calls LinkDirRecordCollectionHandler so
// that this file is linked wherever collection is.
namespace {
const bool g_registered = [] {
  RegisterCollectionHandler(kSpDirRecordClass, &CollectDirRecord);
  return true;
}();
}  // namespace
void LinkDirRecordCollectionHandler() { (void)g_registered; }
