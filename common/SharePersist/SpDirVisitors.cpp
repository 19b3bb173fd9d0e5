// The bulk visitors of directory records.
#include "common/SharePersist/SpDirVisitors.h"

#include <cstring>

#include "common/SharePersist/SharePersist.h"

namespace {

// Compares characters, not path components, so prefix "/a" also matches "/ab".
bool StartsWith(const char* s, const std::string& prefix) { return std::strncmp(s, prefix.c_str(), prefix.size()) == 0; }

}  // namespace

bool DeleteAllAllDirRecs::Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) {
  // Read before the erase, after which the record must not be touched.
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
  // Both "/a/b" and "/a/b/" give "/a/". A path of one character has no parent and leaves
  // secondPath empty, which Act skips.
  secondPath = slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

bool DeleteAllMatchingDirRecs::Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) {
  const char* path = record->Path();
  // Tested before the prefix, so this record is only made stale. It returns false because nothing
  // was erased.
  if (!secondPath.empty() && secondPath == path) {
    record->SetExpiresIn(-1);
    return false;
  }
  // Without wholePrefix the added '/' limits the match to what lies below: "/a" erases "/a/b" but
  // not "/ab".
  bool match = wholePrefix ? StartsWith(path, prefix) : StartsWith(path, prefix + "/");
  return match && session.Erase(key);
}

bool InvalidateAllMatchingDirRecs::Act(WriteSession&, const SpKey128&, SpDirRecord* record) {
  const char* path = record->Path();
  if (!StartsWith(path, prefix)) return false;
  // Only the exact string is spared: with prefix "/a", a record "/a/" is still made stale.
  if (!includeSelf && prefix == path) return false;
  record->SetExpiresIn(-1);
  return true;
}
