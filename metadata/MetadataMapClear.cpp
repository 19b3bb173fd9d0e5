// Dropping cached metadata on request: one record, a subtree, a bucket, a
// cloud service or the whole store. Upper-case keywords delete the records;
// lower-case ones only expire them, so the next lookup asks the cloud while
// the records can still serve as markers.
#include <cerrno>
#include <cstring>
#include <string>

#include "common/SharePersist/SpDirVisitors.h"
#include "metadata/CommonCacheMetadataMap.h"

namespace {

// Where a keyword's clearing is aimed, relative to the path it was set on.
enum class ScopeTarget { kAll, kAllDirs, kService, kBucket, kPath, kParent, kPathOnly, kParentOnly, kThisAndParent };

struct ScopeKeyword {
  const char* text;
  ScopeTarget target;
  bool expireOnly;
};

constexpr ScopeKeyword kScopeKeywords[] = {
    {"ALLTREE", ScopeTarget::kAll, false},
    {"ALLDB", ScopeTarget::kAll, false},
    {"ALL", ScopeTarget::kAll, false},
    {"ALLDATA", ScopeTarget::kAllDirs, false},
    {"all", ScopeTarget::kAll, true},
    {"alltree", ScopeTarget::kAll, true},
    {"alldb", ScopeTarget::kAll, true},
    {"alldata", ScopeTarget::kAll, true},
    {"SERVICETREE", ScopeTarget::kService, false},
    {"SERVICE", ScopeTarget::kService, false},
    {"servicetree", ScopeTarget::kService, true},
    {"service", ScopeTarget::kService, true},
    {"BUCKETTREE", ScopeTarget::kBucket, false},
    {"BUCKET", ScopeTarget::kBucket, false},
    {"buckettree", ScopeTarget::kBucket, true},
    {"bucket", ScopeTarget::kBucket, true},
    {"PATH", ScopeTarget::kPath, false},
    {"TREE", ScopeTarget::kPath, false},
    {"PATHTREE", ScopeTarget::kPath, false},
    {"path", ScopeTarget::kPath, true},
    {"tree", ScopeTarget::kPath, true},
    {"pathtree", ScopeTarget::kPath, true},
    {"PARENT", ScopeTarget::kParent, false},
    {"PARENTTREE", ScopeTarget::kParent, false},
    {"parent", ScopeTarget::kParent, true},
    {"parenttree", ScopeTarget::kParent, true},
    {"ONLY", ScopeTarget::kPathOnly, false},
    {"PATHONLY", ScopeTarget::kPathOnly, false},
    {"only", ScopeTarget::kPathOnly, true},
    {"pathonly", ScopeTarget::kPathOnly, true},
    {"PARENTONLY", ScopeTarget::kParentOnly, false},
    {"parentonly", ScopeTarget::kParentOnly, true},
    {"THISANDPARENT", ScopeTarget::kThisAndParent, false},
    {"THISANDPARENTONLY", ScopeTarget::kThisAndParent, false},
    {"thisandparent", ScopeTarget::kThisAndParent, true},
    {"thisandparentonly", ScopeTarget::kThisAndParent, true},
};

// The path up to and including the "/" that ends component k: the scheme
// (with its "//") is component 1, the next one component 2, and so on.
// The whole path when it has no further "/".
std::string CutAfterComponent(const std::string& path, int k) {
  size_t slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
  if (slash == std::string::npos) return path;
  if (slash + 1 < path.size() && path[slash + 1] == '/') ++slash;
  for (int i = 1; i < k; ++i) {
    slash = path.find('/', slash + 1);
    if (slash == std::string::npos) return path;
  }
  return path.substr(0, slash + 1);
}

// The text up to and including the "/" before the last component; empty
// when there is none.
std::string ParentDirectory(const std::string& path) {
  std::string p = path;
  if (!p.empty() && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash + 1);
}

// The result of clearing a parent and then a path.
int64_t CombineTwo(int64_t parent, int64_t self) {
  if (parent >= 0 && self >= 0) return parent + self;
  return self < 0 ? parent : self;
}

}  // namespace

int64_t CommonCacheMetadataMap::ParseClearCacheScope(const char* value, size_t length, const std::string& path,
                                                     int bucketDepth) {
  if (length == 0 || !value) {
    const int64_t n = ClearCacheByScope(kClearPathOnly, path, false, bucketDepth);
    if (n != 0) return n;
    errno = ENXIO;
    return -1;
  }
  // A value sent with its terminating NUL reads as the text before it.
  const std::string text(value, strnlen(value, length));
  const ScopeKeyword* keyword = nullptr;
  for (const ScopeKeyword& k : kScopeKeywords)
    if (text == k.text) keyword = &k;
  if (!keyword || text.empty()) {
    errno = EINVAL;
    return -1;
  }
  const bool expire = keyword->expireOnly;
  switch (keyword->target) {
    case ScopeTarget::kAll:
      return ClearCacheByScope(kClearWholeStore, path, expire, bucketDepth);
    case ScopeTarget::kAllDirs:
      return ClearCacheByScope(kClearAllDirs, path, expire, bucketDepth);
    case ScopeTarget::kService:
      return ClearCacheByScope(kClearSubtree, CutAfterComponent(path, 1), expire, bucketDepth);
    case ScopeTarget::kBucket:
      return ClearCacheByScope(kClearSubtree, CutAfterComponent(path, bucketDepth + 1), expire, bucketDepth);
    case ScopeTarget::kPath:
      return ClearCacheByScope(kClearSubtree, path, expire, bucketDepth);
    case ScopeTarget::kParent:
      return ClearCacheByScope(kClearSubtree, ParentDirectory(path), expire, bucketDepth);
    case ScopeTarget::kPathOnly:
      return ClearCacheByScope(kClearPathOnly, path, expire, bucketDepth);
    case ScopeTarget::kParentOnly:
      return ClearCacheByScope(kClearPathOnly, ParentDirectory(path), expire, bucketDepth);
    case ScopeTarget::kThisAndParent: {
      const int64_t parent = ClearCacheByScope(kClearPathOnly, ParentDirectory(path), expire, bucketDepth);
      return CombineTwo(parent, ClearCacheByScope(kClearPathOnly, path, expire, bucketDepth));
    }
  }
  return -1;
}

int64_t CommonCacheMetadataMap::ClearCacheByScope(int code, const std::string& path, bool expireOnly,
                                                  int bucketDepth) {
  int64_t parentResult = 0;
  if (code == kClearThisAndParent) {
    parentResult = ClearCacheByScope(kClearParentOnly, path, expireOnly, bucketDepth);
    if (parentResult < 0) return parentResult;
  }
  std::string target;
  switch (code) {
    case kClearWholeStore:
    case kClearAllDirs:
      break;
    case kClearService:
      target = CutAfterComponent(path, 1);
      break;
    case kClearBucket:
      target = CutAfterComponent(path, bucketDepth + 1);
      break;
    case kClearSubtree:
      target = ApplyPathForm(path, kFormDir);
      break;
    case kClearParentTree:
    case kClearParentOnly:
      target = ParentDirectory(path);
      break;
    default:
      target = path;
      break;
  }
  // An empty target means the whole store only for the two codes that ask
  // for it; a path without a parent clears nothing.
  if (target.empty() && code != kClearWholeStore && code != kClearAllDirs) return parentResult;
  const bool subtree = code >= kClearAllDirs && code <= kClearParentTree;
  const int64_t n = ClearCache(target.empty() ? nullptr : &target, subtree, expireOnly);
  return n < 0 ? n : n + parentResult;
}

int64_t CommonCacheMetadataMap::ClearCache(const std::string* path, bool subtree, bool expireOnly) {
  SharePersist* store = Store();
  if (!store || !store->Good()) return 0;
  const std::string operation = subtree || !path || path->empty() ? "ClearCache" : "ClearCacheSingle";

  if (!path || path->empty()) {
    if (!subtree && !expireOnly) {
      SetSpStateChangeText("CommonCacheMetadataMap::ClearCache");
      const bool ok = store->ClearAll();
      SetSpStateChangeText("CommonCacheMetadataMap::ClearCache <done>");
      if (ok) return 1;
      errno = EIO;
      return -1;
    }
    if (!subtree) {
      errno = EKEYREJECTED;
      return -1;
    }
    MapTransaction t(store, store->NextTransID(), operation, kOriginListing, false, &operation);
    if (!t.Open()) return 0;
    if (expireOnly) {
      InvalidateAllAllDirRecs visitor;
      return t.session.ForAllRecRdWr(visitor);
    }
    DeleteAllAllDirRecs visitor;
    return t.session.ForAllRecRdWr(visitor);
  }

  MapTransaction t(store, store->NextTransID(), operation, kOriginListing, false, &operation);
  if (!t.Open()) return 0;
  if (subtree) {
    if (expireOnly) {
      InvalidateAllMatchingDirRecs visitor(*path, true);
      return t.session.ForAllRecRdWr(visitor);
    }
    DeleteAllMatchingDirRecs visitor(*path, true);
    return t.session.ForAllRecRdWr(visitor);
  }
  if (expireOnly) return JustMakeExpired(t, *path) ? 1 : 0;

  const SpKey128 key = RecordKey(*path, "ClearCacheSingle");
  if (!t.session.GetRecord(key) || !t.session.Erase(key)) return 0;
  t.session.Stats().erased += 1;
  // The ancestor's listing named the erased record: fetch it again.
  if (const SpDirRecord* ancestor = AncestorDirRecord(t.session, *path, 0)) {
    const std::string ancestorPath = ancestor->Path();
    const SpKey128 ancestorKey = RecordKey(ancestorPath, "modify");
    if (SpDirRecord* a = t.session.GetRecord(ancestorKey)) {
      a->verify("modify", ancestorKey);
      a->SetExpiresIn(-1);
    }
  }
  return 1;
}
