/*
 * Runs one directory's consolidation against the object store. ConsolidateDirectoryRecords decides
 * what to write and what to delete; its result of 0 means that no new table is due, and then only
 * objects that need no replacement are deleted. Otherwise a fresh listing is checked for a newer
 * table, the new objects are created, and the sources merged into them are deleted after that. A
 * failure to create returns before any deletion, so a source outlives an incomplete replacement.
 */
#include "consolidation/DirectoryCleanup.h"

#include <set>

#include "common/CloudLog.h"
#include "consolidation/DirectoryConsolidation.h"
#include "consolidation/NewerConsolidation.h"

namespace consolidation {

namespace {

void DeleteNames(ConsolidationObjectStore& store, const std::set<std::string>& names) {
  if (names.empty()) return;
  // A failed deletion leaves sources that the next pass merges again.
  (void)store.DeleteObjects({names.begin(), names.end()}, kCleanupBatchWidth);
}

}  // namespace

bool AttributeConsolidationCleanupFromRecords(const std::string& directory, const Listing& listing,
                                              const Listing& hiddenListing, const DirectoryCleanupSettings& settings,
                                              IParseUri& parser, ConsolidationObjectStore& store,
                                              const ConsolidationClock& clock) {
  // One cut-off serves both the computation and the later check for a newer table.
  const uint64_t cutOff = ConsolidationCutOff(clock.NowSeconds(), settings.period, settings.offset);
  std::set<std::string> deleteAlways, deleteAfter;
  std::vector<std::string> createdNames;
  std::string body;
  const FetchFullHashesFn fetch = [&store](const std::string& name, size_t count) {
    return store.FetchFullHashes(name, count);
  };
  const uint64_t result =
      ConsolidateDirectoryRecords(directory, settings.period, settings.offset, parser, listing, hiddenListing,
                                  deleteAlways, deleteAfter, createdNames, fetch, body, cutOff, settings.splitAt,
                                  settings.maxPathSize, clock);
  if (result != 0) {
    Listing freshListing, freshHidden;
    std::string checked = directory;
    // A listing that fails cannot prove a newer consolidation: go on.
    if (store.FetchAttributeRecords(directory, freshListing, freshHidden) &&
        HasNewerConsolidation(freshHidden, checked, cutOff)) {
      // Drops this pass's own table. `deleteAlways` is kept, since those objects are obsolete
      // whichever table wins.
      createdNames.clear();
      deleteAfter.clear();  // the newer consolidation's pass owns them
    } else if (!createdNames.empty()) {
      CloudLogPrintf(LOG_TRACE, "Consolidating (%s) into %lu records", directory.c_str(),
                     static_cast<unsigned long>(createdNames.size()));
      // The first object alone carries the body with the full hashes; the others are empty and
      // count by their names.
      if (!store.PutObject(createdNames.front(), body)) {
        CloudLogPrintf(LOG_ERROR, "Consolidation failed to create first file: %s", createdNames.front().c_str());
        return false;
      }
      const std::vector<std::string> rest(createdNames.begin() + 1, createdNames.end());
      CloudLogPrintf(LOG_TRACE, "Cleanup consolidation (%s) : will create the remaining %lu files", directory.c_str(),
                     static_cast<unsigned long>(rest.size()));
      if (!rest.empty() && !store.CreateEmptyObjects(rest, kCleanupBatchWidth)) {
        // Without every part the new table does not join: readers keep the
        // old one, so its sources must stay.
        CloudLogPrintf(LOG_ERROR, "Consolidation failed to create the remaining files of %s", directory.c_str());
        return false;
      }
      CloudLogPrintf(LOG_TRACE, "Cleanup consolidation (%s) : will create the remaining %lu files [DONE]",
                     directory.c_str(), static_cast<unsigned long>(rest.size()));
    }
    // Also reached with no names to create, when the table has lost all its rows: the old objects
    // then go without a replacement.
    if (!deleteAfter.empty()) {
      CloudLogPrintf(LOG_TRACE, "Cleanup consolidation (%s) : deleting %lu files", directory.c_str(),
                     static_cast<unsigned long>(deleteAfter.size()));
      DeleteNames(store, deleteAfter);
    }
  }
  // Runs for a result of 0 as well, as these deletions wait for no new object.
  if (settings.deleteAbsorbed && !deleteAlways.empty()) {
    CloudLogPrintf(LOG_TRACE, "Cleanup (%s) : deleting %lu files", directory.c_str(),
                   static_cast<unsigned long>(deleteAlways.size()));
    DeleteNames(store, deleteAlways);
  }
  return true;
}

}  // namespace consolidation
