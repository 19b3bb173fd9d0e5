// The attribute-object readers the metadata cache calls, in the form that
// holds until they are wired to the attribute consolidation: they decode
// nothing. With them a bucket with POSIX attributes lists its hidden
// folders but takes no owner, mode or link from them. Pure functions,
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CloudUri.h"
#include "cloud/client/TransportRecord.h"
#include "metadata/AttributeCacheEntry.h"

// Decodes a hidden folder's attribute objects into attribute records and
// appends the link records they describe.
void ParseRecords(AttributeRecords& attributes, IParseUri& parser, const CloudList::RecordList& hiddenRecords,
                  const CloudList::RecordList& children, CloudList::RecordList& links, const std::string& dummyPath);
// Groups single-attribute objects into link records; true when the caller
// should list the hashed-name folder too.
bool GroupAttributeRecords(const CloudList::RecordList& listed, CloudList::RecordList& links, bool singlePath,
                           const std::string& path);
// The object keys that record one name's attribute record (deletion
// records with `deletion`) in its directory's hidden folder; empty when
// the record cannot be named within the limits.
[[nodiscard]] std::vector<std::string> BuildAttributeObjectNames(const std::string& objectKey, const std::string* target,
                                                                 const AttributeCacheEntry& entry, int splitAt,
                                                                 int maxPathSize, bool deletion, int kindFlags,
                                                                 uint64_t linkKey);
