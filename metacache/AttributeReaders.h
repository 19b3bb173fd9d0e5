// The metadata cache's view of the attribute-object readers: the hidden
// folder's objects of one listing decoded into attribute records and link
// records, appended to what the listing already gathered (the readers
// themselves refill their output). Pure functions, thread-safe.
#pragma once

#include <string>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/TransportRecord.h"
#include "metadata/AttributeCacheEntry.h"

// Decodes a hidden folder's attribute objects into `attributes` (replacing
// what it held) and appends the link records they describe to `links`.
void ParseRecords(AttributeRecords& attributes, IParseUri& parser, const CloudList::RecordList& hiddenRecords,
                  const CloudList::RecordList& children, CloudList::RecordList& links, const std::string& dummyPath);
// Appends the link records that a hidden folder's single-attribute objects
// describe to `links`; true when it added one. `path` names the folder in
// log lines.
bool GroupAttributeRecords(const CloudList::RecordList& listed, CloudList::RecordList& links, const std::string& path);
