// Rebuilding a directory record under a new path or entity tag, for the
// record map's operations that replace a file's record (new tag, copy
// onto another name). Internal to the record map; thread-safe.
#pragma once

#include <cstdint>

#include "common/SharePersist/SpDirRecord.h"

// The source's stat data, times, owner, lock and flag word (without
// dirComplete) under path and etag, with the transaction number. A link
// record keeps its target and back links, sized to hold them; directory
// entries are not carried. Null when the record cannot be built.
[[nodiscard]] SpDirRecordPtr CopyRecordAs(uint64_t transId, const SpDirRecord* source, const char* path,
                                          const char* etag);
