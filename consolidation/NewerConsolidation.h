// Whether a directory's hidden folder already holds a merged consolidation
// at least as new as the one a pass is about to write. Reads object names
// of the caller's listing only, never object contents; keeps no state;
// runs on the caller's thread.
#pragma once

#include <cstdint>
#include <string>

#include "consolidation/PayloadParts.h"

namespace consolidation {

// True when some merged consolidation of the listing decodes to a table
// time at or after `cutOff`. `directory` is left ending in "/" ("/" when
// empty).
[[nodiscard]] bool HasNewerConsolidation(const Listing& hiddenListing, std::string& directory, uint64_t cutOff);

}  // namespace consolidation
