// What S3 adds to the shared consolidation pass: its object store (one
// PutObject of the first object, batch deletes), the directory markers
// and the flat listing of a whole root.
#include <memory>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/CloudLog.h"
#include "consolidation/ConsolidationListing.h"
#include "consolidation/S3ConsolidationStores.h"

// The callback holds its own reference to the client, so the client lives as long as the store
// does. It holds this file system only as a raw pointer, so the store must not be used after the
// file system is gone.
std::unique_ptr<consolidation::ConsolidationObjectStore> S3ClientFS::MakeConsolidationStore(
    const std::shared_ptr<CloudClient>& cloudClient) {
  auto client = std::static_pointer_cast<S3Client>(cloudClient);
  return std::make_unique<consolidation::S3ConsolidationObjectStore>(
      client, Manager(), [this, client](const std::string& d, consolidation::Listing& l, consolidation::Listing& h) {
        return FetchConsolidationRecords(client, d, l, h);
      });
}

std::shared_ptr<consolidation::MarkerStore> S3ClientFS::MarkerStoreFor(const std::string& directory) {
  std::shared_ptr<S3Client> client = ClientFor(directory, true);
  if (!client) return nullptr;
  return std::make_shared<consolidation::S3MarkerStore>(client);
}

// Works in two ways: a location with a bucket is listed flat into the queue, while one without a
// bucket is split into its buckets and the method calls itself for each. With buckets "a" and "b",
// a nonzero result for "a" is returned at once and "b" is not listed.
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
    // A bucket named exactly like the location would repeat the same call without end.
    if (!bucket || bucket->name == location) continue;
    const int result = FillConsolidationListing(bucket->name, queue);
    if (result != 0) return result;
  }
  return 0;
}
