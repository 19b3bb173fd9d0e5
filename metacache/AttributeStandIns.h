// The dead-directory marker filters and the attribute-object name builder
// the metadata cache calls, in the form that holds until the marker
// consolidation and the attribute encoders land: they find no dead
// directory and name no object. Pure functions, thread-safe.
#pragma once

#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "cloud/client/CloudUri.h"
#include "cloud/client/TransportRecord.h"
#include "metadata/AttributeCacheEntry.h"

// The dead-directory markers of a listing: the ambiguous directories to
// ask the cloud about and the obsolete markers to remove.
int AmbiguousMarkerResolution(const CLOUDURI& directory, IParseUri& parser, const CloudList::RecordList& records,
                              const CloudList::RecordList& markers, std::vector<CLOUDURI>& obsolete,
                              std::vector<std::string>& ambiguous, int limit);
// Takes the dead directories out of the records; the markers to write.
int FilterDirectories(const CLOUDURI& directory, IParseUri& parser, std::vector<CLOUDURI>& fresh,
                      CloudList::RecordList& records, const CloudList::RecordList& markers,
                      const std::vector<std::string>& alive, const std::vector<std::string>& dead, int limit);

// The object keys that record one name's attribute record (deletion
// records with `deletion`) in its directory's hidden folder; empty when
// the record cannot be named within the limits.
[[nodiscard]] std::vector<std::string> BuildAttributeObjectNames(const std::string& objectKey, const std::string* target,
                                                                 const AttributeCacheEntry& entry, int splitAt,
                                                                 int maxPathSize, bool deletion, int kindFlags,
                                                                 uint64_t linkKey);
