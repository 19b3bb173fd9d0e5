// Rebuilding a directory record under a new path or entity tag, for the
// record map's operations that replace a file's record (new tag, copy
// onto another name). Internal to the record map; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/SharePersist/SpDirRecord.h"

// The source's stat data, times, owner, lock and flag word (without
// dirComplete) under path and etag, with the transaction number. A link
// record keeps its target and back links, sized to hold them; directory
// entries are not carried. Null when the record cannot be built.
// The link data of a record's entry area: the target and its NUL, then the
// packed back-link list.
[[nodiscard]] std::string PackLinkData(const std::string& target, const std::vector<std::string>& backLinks);
// Entry slots that hold it.
[[nodiscard]] uint64_t LinkDataSlots(const std::string& target, const std::vector<std::string>& backLinks);

[[nodiscard]] SpDirRecordPtr CopyRecordAs(uint64_t transId, const SpDirRecord* source, const char* path,
                                          const char* etag);
// The same, sized exactly for the given link data, which it holds.
[[nodiscard]] SpDirRecordPtr CopyRecordWithLinkData(uint64_t transId, const SpDirRecord* source, const char* path,
                                                    const char* etag, const std::string& target,
                                                    const std::vector<std::string>& backLinks);
