/*
 * Runs consolidation over the registered roots and gives the shared consolidation code its way
 * back into the S3 file system. ConsolidateFromRoot builds a host around this file system, lets a
 * consolidator made from the current settings run on one root after another, and stops at the
 * first failure. The host's methods mostly forward to the file system, which supplies clients,
 * attribute records, listings and marker stores. Cleanup of a single directory takes records
 * already fetched and pairs them with an object store and the bucket's own limits.
 */
#include "cloud/s3/fs/S3ConsolidationDriver.h"

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/CloudLog.h"
#include "consolidation/ConsolidationListing.h"
#include "consolidation/DirectoryCleanup.h"
#include "consolidation/S3ConsolidationStores.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/MetadataHelpers.h"

IParseUri& S3ConsolidationHost::Parser() { return fs_.Manager(); }

std::string S3ConsolidationHost::ToUriString(const std::string& root) { return fs_.ToUriString(root.c_str()); }

bool S3ConsolidationHost::HasClient(const std::string& path) { return fs_.ClientFor(path, true) != nullptr; }

// The fetch result is dropped, so the caller can judge only by what the two listings hold
// afterwards.
void S3ConsolidationHost::FetchAttributeRecords(const std::string& path, consolidation::Listing& listing,
                                                consolidation::Listing& hiddenListing) {
  (void)fs_.Cache().FetchAttributeRecords(path, listing, hiddenListing, fs_.ClientFor(path, true), true);
}

bool S3ConsolidationHost::AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                                   const consolidation::Listing& listing,
                                                                   const consolidation::Listing& hiddenListing,
                                                                   uint64_t period, uint64_t offset) {
  return fs_.AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, period, offset);
}

int S3ConsolidationHost::FillConsolidationListing(const std::string& uri,
                                                  consolidation::ConsolidationListingQueue& queue) {
  return fs_.FillConsolidationListing(uri, queue);
}

// Null means that no client could be had for the directory, so callers must test the pointer
// before using it.
std::shared_ptr<consolidation::MarkerStore> S3ConsolidationHost::MarkerStoreFor(const std::string& directory) {
  std::shared_ptr<S3Client> client = fs_.ClientFor(directory, true);
  if (!client) return nullptr;
  return std::make_shared<consolidation::S3MarkerStore>(client);
}

bool S3ClientFS::ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) {
  // The settings are loaded before SgCleanup and AttrCleanup are read below, since those two
  // answers choose the consolidator for the whole pass.
  CommonCacheMetadataMap* map = MetadataMap();
  (void)map->LoadPosixSettings();
  // Declared before the consolidator, and therefore destroyed after it, because the consolidator
  // is given this host to call.
  S3ConsolidationHost host(*this);
  std::unique_ptr<consolidation::ClientFSConsolidator> consolidator =
      consolidation::MakeConsolidator(map->SgCleanup(), map->AttrCleanup(), host, period, offset, tick,
                                      *consolidationClock_);
  // Held until the last root is done, so the set cannot change under the loop for code that takes
  // the same lock. The mutex is not recursive: nothing that Run reaches on this thread may lock it
  // again.
  std::lock_guard<std::mutex> lock(consolidationMutex_);
  for (const std::string& root : consolidationSet_) {
    // Stopping between roots counts as success, so true does not prove that every root was
    // visited.
    if (WorkerStopping()) return true;
    const std::string uri = ToUriString(root.c_str());
    const bool ok = consolidator->Run(uri);
    CloudLogPrintf(LOG_TRACE, "Done consolidating from root %s [%s]", uri.c_str(), ok ? "success" : "failure");
    if (!ok) {
      CloudLogPrintf(LOG_WARNING, "Consolidation routine failed for root %s, exiting", uri.c_str());
      return false;
    }
  }
  return true;
}

bool S3ClientFS::AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                          const consolidation::Listing& listing,
                                                          const consolidation::Listing& hiddenListing,
                                                          uint64_t period, uint64_t offset) {
  // Refuses a directory with the hidden folder anywhere in its path, not just at the end, so the
  // folder's own contents are not consolidated in turn.
  if (directory.find(std::string(kHiddenFolderMarker) + "/") != std::string::npos) return false;
  std::shared_ptr<S3Client> client = ClientFor(directory, true);
  // Without the bucket's client there is neither its settings nor a way
  // to write: nothing is done.
  if (!client) return false;
  consolidation::S3ConsolidationObjectStore store(
      client, Manager(), [this, client](const std::string& d, consolidation::Listing& l, consolidation::Listing& h) {
        return Cache().FetchAttributeRecords(d, l, h, client, true);
      });
  consolidation::DirectoryCleanupSettings settings;
  settings.period = period;
  settings.offset = offset;
  settings.splitAt = client->credentials.split_at;
  settings.maxPathSize = client->credentials.max_path_size;
  // Read once, when the settings are filled in: a stop requested later does not change this value
  // for the directory in hand.
  settings.deleteAbsorbed = !WorkerStopping();
  return consolidation::AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, settings,
                                                                 Manager(), store, *consolidationClock_);
}

int S3ClientFS::FillConsolidationListing(const std::string& location,
                                         consolidation::ConsolidationListingQueue& queue) {
  if (!PosixEnabledFor(Credentials())) return -1;
  std::shared_ptr<S3Client> client = ClientFor(location, true);
  if (!client) return -1;
  CLOUDURI uri = ParseUri(location.c_str());
  if (!uri.bucket.empty()) {
    if (WorkerStopping()) {
      CloudLogPrintf(LOG_TRACE, "Exited listing in %s due to cancellation.", location.c_str());
      return -1;
    }
    consolidation::S3FlatListingSource source(client, Manager());
    return consolidation::ListIntoQueue(source, ToUriString(location.c_str()), queue);
  }
  CloudList::RecordList buckets;
  client->ListBuckets(buckets);
  for (const auto& bucket : buckets) {
    // Guards the recursion below: passing the same location again would never end.
    if (!bucket || bucket->name == location) continue;
    const int result = FillConsolidationListing(bucket->name, queue);
    if (result != 0) return result;
  }
  return 0;
}
