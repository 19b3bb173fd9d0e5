// Bulk visitors over directory records, run inside a write session with
// WriteSession::ForAllRecRdWr: delete or make stale every directory record,
// or those under a path. Each returns true for the records it acted on.
#pragma once

#include <string>

#include "common/SharePersist/ForAllRecRdWr.h"
#include "common/SharePersist/SpDirRecord.h"

class DeleteAllAllDirRecs : public ForAllRecRdWr<SpDirRecord> {
 public:
  bool Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) override;
  uint64_t erased = 0, erasedBytes = 0;
};

class InvalidateAllAllDirRecs : public ForAllRecRdWr<SpDirRecord> {
 public:
  bool Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) override;
};

// With wholePrefix: erase every record whose path begins with path, and
// make the path's parent folder record stale. Without: erase the records
// under path + "/" and make path's own record stale.
class DeleteAllMatchingDirRecs : public ForAllRecRdWr<SpDirRecord> {
 public:
  DeleteAllMatchingDirRecs(const std::string& path, bool wholePrefix);
  bool Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) override;
  std::string prefix, secondPath;
  bool wholePrefix;
};

// Make stale every record whose path begins with prefix; without
// includeSelf the record of exactly prefix is left alone.
class InvalidateAllMatchingDirRecs : public ForAllRecRdWr<SpDirRecord> {
 public:
  InvalidateAllMatchingDirRecs(const std::string& prefix, bool includeSelf) : prefix(prefix), includeSelf(includeSelf) {}
  bool Act(WriteSession& session, const SpKey128& key, SpDirRecord* record) override;
  std::string prefix;
  bool includeSelf;
};
