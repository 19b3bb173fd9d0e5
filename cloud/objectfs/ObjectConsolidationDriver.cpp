/*
 * Runs attribute consolidation for a cloud file system from its configured roots down to single
 * directories. ConsolidateFromRoot picks a flat or recursive consolidator and runs it over each
 * root in turn, handing it a host object through which the pass calls back into the file system.
 * Such a callback for one directory reaches AttributeConsolidationCleanupFromRecords, which
 * gathers the bucket's settings and object store and passes them to the consolidation library's
 * function of the same name. The host keeps no state beyond its reference to the file system.
 */
#include "cloud/objectfs/ObjectConsolidationDriver.h"

#include "cloud/objectfs/ObjectClientFS.h"
#include "common/CloudLog.h"
#include "consolidation/ConsolidationListing.h"
#include "consolidation/DirectoryCleanup.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

IParseUri& ObjectConsolidationHost::Parser() { return fs_.ObjectManager(); }

std::string ObjectConsolidationHost::ToUriString(const std::string& root) { return fs_.ToUriString(root.c_str()); }

// The client found here is dropped again: the listing fetch and the cleanup each look it up anew,
// and the cleanup does its own null test.
bool ObjectConsolidationHost::HasClient(const std::string& path) { return fs_.CloudClientFor(path, true) != nullptr; }

void ObjectConsolidationHost::FetchAttributeRecords(const std::string& path, consolidation::Listing& listing,
                                                    consolidation::Listing& hiddenListing) {
  (void)fs_.ObjectCache().FetchAttributeRecords(path, listing, hiddenListing, fs_.CloudClientFor(path, true),
                                                fs_.ConsolidatesPlainBuckets());
}

bool ObjectConsolidationHost::AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                                       const consolidation::Listing& listing,
                                                                       const consolidation::Listing& hiddenListing,
                                                                       uint64_t period, uint64_t offset) {
  return fs_.AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, period, offset);
}

int ObjectConsolidationHost::FillConsolidationListing(const std::string& uri,
                                                      consolidation::ConsolidationListingQueue& queue) {
  return fs_.FillConsolidationListing(uri, queue);
}

std::shared_ptr<consolidation::MarkerStore> ObjectConsolidationHost::MarkerStoreFor(const std::string& directory) {
  return fs_.MarkerStoreFor(directory);
}

// True means that no root failed, not that all were visited: an empty set and a stop between roots
// also give true.
bool ObjectClientFS::ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) {
  CommonCacheMetadataMap* map = MetadataMap();
  (void)map->LoadPosixSettings();
  // Declared before the consolidator that is given it, so it is destroyed after it; both serve all
  // the roots of this call.
  ObjectConsolidationHost host(*this);
  // A cloud that cannot list a whole root for the flat pass walks it.
  std::unique_ptr<consolidation::ClientFSConsolidator> consolidator =
      ListsWholeRoots() ? consolidation::MakeConsolidator(MarkerCleanup(), map->AttrCleanup(), host, period, offset,
                                                          tick, *consolidationClock_)
                        : std::make_unique<consolidation::ClientFSRecursiveAttributeConsolidator>(
                              host, period, offset, tick, *consolidationClock_);
  // Held until the last root is done, so whatever else takes this mutex waits for the whole pass.
  std::lock_guard<std::mutex> lock(consolidationMutex_);
  for (const std::string& root : consolidationSet_) {
    if (WorkerStopping()) return true;
    // A root names a folder ("gs://bucket/dir" as much as "gs://bucket/dir/"):
    // listed without its "/" it would be a name among its namesakes.
    std::string uri = ToUriString(root.c_str());
    // Tested on the converted text, so a root that already ends in "/" does not get a second one.
    if (uri.back() != '/') uri += '/';
    const bool ok = consolidator->Run(uri);
    CloudLogPrintf(LOG_TRACE, "Done consolidating from root %s [%s]", uri.c_str(), ok ? "success" : "failure");
    // The first failure ends the call: with three roots and a failure in the second, the first
    // stays consolidated and the third is not tried.
    if (!ok) {
      CloudLogPrintf(LOG_WARNING, "Consolidation routine failed for root %s, exiting", uri.c_str());
      return false;
    }
  }
  return true;
}

bool ObjectClientFS::AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                              const consolidation::Listing& listing,
                                                              const consolidation::Listing& hiddenListing,
                                                              uint64_t period, uint64_t offset) {
  // The "/" is part of the search, so a name that only begins with the marker text is still
  // handled.
  if (directory.find(std::string(kHiddenFolderMarker) + "/") != std::string::npos) return false;
  std::shared_ptr<CloudClient> client = CloudClientFor(directory, true);
  // Without the bucket's client there is neither its settings nor a way
  // to write: nothing is done.
  if (!client) return false;
  std::unique_ptr<consolidation::ConsolidationObjectStore> store = MakeConsolidationStore(client);
  consolidation::DirectoryCleanupSettings settings;
  settings.period = period;
  settings.offset = offset;
  // Both limits come from this bucket's credentials, so roots in different buckets can be merged
  // under different limits.
  settings.splitAt = client->credentials.split_at;
  settings.maxPathSize = client->credentials.max_path_size;
  // Read once per directory: a stop that comes after this line leaves the setting as it is for the
  // current merge.
  settings.deleteAbsorbed = !WorkerStopping();
  return consolidation::AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, settings,
                                                                 ObjectManager(), *store, *consolidationClock_);
}

// Makes the same cache call as the host's FetchAttributeRecords, but with the caller's client, and
// returns the result that the host drops.
bool ObjectClientFS::FetchConsolidationRecords(const std::shared_ptr<CloudClient>& client,
                                               const std::string& directory, consolidation::Listing& listing,
                                               consolidation::Listing& hiddenListing) {
  return ObjectCache().FetchAttributeRecords(directory, listing, hiddenListing, client, ConsolidatesPlainBuckets());
}
