/*
 * Tells whether a consolidation at or after a cut-off time is already stored, by regrouping the
 * listed parts under their stored hash, joining each group and decoding it just to read its table
 * time.
 */
#include "consolidation/NewerConsolidation.h"

#include <map>

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "consolidation/ConsolidationTable.h"

namespace consolidation {

bool HasNewerConsolidation(const Listing& hiddenListing, std::string& directory, uint64_t cutOff) {
  // The slash is added to the caller's string, which stays changed.
  if (directory.empty() || directory.back() != '/') directory += '/';
  const std::string prefix = directory + std::string(kHiddenMetadataFolder) + "/M/";
  // stored hash -> part index -> slice; a later listed part replaces one.
  std::map<std::string, std::map<uint32_t, std::string>> groups;
  for (const auto& record : hiddenListing) {
    if (!record) continue;
    const size_t at = record->path.find(prefix);
    if (at == std::string::npos || at + prefix.size() >= record->path.size()) continue;
    ConsolidationPart part = ParseConsolidationPart(record->path.substr(at + prefix.size()));
    // A negative index means the name was not understood; it must be caught before the cast to
    // unsigned below.
    if (part.partIndex < 0) {
      CloudLogPrintf(LOG_DEBUG, "Failed to understand existing file in %s when checking for newer consolidations",
                     directory.c_str());
      continue;
    }
    groups[part.storedHash][static_cast<uint32_t>(part.partIndex)] = std::move(part.data);
  }
  for (const auto& [storedHash, parts] : groups) {
    // Only the table time matters here, so the parts are joined unchecked.
    std::string payload;
    // The map yields the slices in index order, whatever order the listing had.
    for (const auto& [index, slice] : parts) payload += slice;
    const TablePtr table = deconsolidate(payload, kMergedForm);
    if (table->decodeState == kDecodeFailed)
      CloudLogPrintf(LOG_DEBUG, "Failed to decode consolidation in directory %s when checking for newer consolidations",
                     directory.c_str());
    // A time equal to the cut-off counts as newer, and the first match ends the search.
    if (table->tableTime >= cutOff) return true;
  }
  return false;
}

}  // namespace consolidation
