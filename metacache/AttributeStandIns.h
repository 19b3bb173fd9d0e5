// The attribute-object name builder the metadata cache calls, in the form
// that holds until the attribute encoders land: it names no object. Pure,
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "metadata/AttributeCacheEntry.h"

// The object keys that record one name's attribute record (deletion
// records with `deletion`) in its directory's hidden folder; empty when
// the record cannot be named within the limits.
[[nodiscard]] std::vector<std::string> BuildAttributeObjectNames(const std::string& objectKey, const std::string* target,
                                                                 const AttributeCacheEntry& entry, int splitAt,
                                                                 int maxPathSize, bool deletion, int kindFlags,
                                                                 uint64_t linkKey);
