// The bulk visitors and the collection handler of directory records.
#include "common/SharePersist/SpDirVisitors.h"

#include <cstring>

#include "common/SharePersist/SharePersist.h"

namespace {

bool StartsWith(const char* s, const std::string& prefix) { return std::strncmp(s, prefix.c_str(), prefix.size()) == 0; }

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

bool DeleteAllAllDirRecs::Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) {
  uint32_t size = record->maxRecordSize;
  if (!session.Erase(key)) return false;
  ++erased;
  erasedBytes += size;
  return true;
}

bool InvalidateAllAllDirRecs::Act(WriteSession&, const SpKey128&, SpDirRecord* record) {
  record->SetExpiresIn(-1);
  return true;
}

DeleteAllMatchingDirRecs::DeleteAllMatchingDirRecs(const std::string& path, bool whole)
    : prefix(path), wholePrefix(whole) {
  if (!whole) {
    secondPath = path;
    return;
  }
  // The parent folder: up to and including the last '/' before the final character.
  size_t slash = path.size() > 1 ? path.rfind('/', path.size() - 2) : std::string::npos;
  secondPath = slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool DeleteAllMatchingDirRecs::Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) {
  const char* path = record->Path();
  if (!secondPath.empty() && secondPath == path) {
    record->SetExpiresIn(-1);
    return false;
  }
  bool match = wholePrefix ? StartsWith(path, prefix) : StartsWith(path, prefix + "/");
  return match && session.Erase(key);
}

bool InvalidateAllMatchingDirRecs::Act(WriteSession&, const SpKey128&, SpDirRecord* record) {
  const char* path = record->Path();
  if (!StartsWith(path, prefix)) return false;
  if (!includeSelf && prefix == path) return false;
  record->SetExpiresIn(-1);
  return true;
}

bool CollectDirRecord(const SpKey128& key, SpRecordBase* base, WriteSession& session) {
  auto* record = static_cast<SpDirRecord*>(base);
  if (!session.IsExpired(record)) return false;
  if ((record->Flags() & kSpInjected) && IsProcessAlive(record->ownerPid)) return false;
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
