/*
 * Runs the cleanup steps over a tree in one of two ways. The recursive walk finishes children
 * before their parent, and a child's result decides how the parent's listing presents it to the
 * marker step. The flat run lists on the calling thread while a second thread takes batches from a
 * ConsolidationListingQueue and runs the attribute step on them. Both reach storage through the
 * host. A failed step ends a run early, and so does a stop, which the recursive run reports as a
 * failure and the flat one does not.
 */
#include "consolidation/ConsolidationRunners.h"

#include "cloud/client/BucketStore.h"
#include "cloud/client/TransportRecord.h"
#include "common/CloudLog.h"
#include "common/NamedThread.h"
#include "consolidation/MarkerConsolidation.h"

namespace consolidation {

namespace {

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The key of a directory's own object ("a/b/"); empty for a bucket root.
std::string OwnObjectKey(const CLOUDURI& uri) {
  // Prefix "a/" with name "b" gives "a/b", and the slash added below makes it "a/b/". A prefix of
  // "/" counts as empty, so a bucket root has no key.
  const std::string key = (uri.prefix == "/" ? std::string() : uri.prefix) + uri.name;
  return key.empty() ? key : WithSlash(key);
}

MarkerStore::Presence HeadOwnObject(MarkerStore& store, const CLOUDURI& directory) {
  return store.HeadObject(directory.bucket, OwnObjectKey(directory));
}

// How long the consumer waits for a page before it asks about a stop again.
constexpr int kPageWaitMs = 1000;

}  // namespace

bool ClientFSConsolidator::AttributeStep(const Listing& listing, const Listing& hiddenListing,
                                         const std::string& directory) {
  return host_.AttributeConsolidationCleanupFromRecords(directory, listing, hiddenListing, period_, offset_);
}

// ConsolidateMarkers fills the delete and create lists and the marker keys; a check of the
// directory's own object may then replace the delete list, and one update call sends both. Without
// a store, after failed planning or after an inconclusive check the step returns false and sends
// no update.
bool ClientFSConsolidator::MarkerStep(const Listing& listing, const Listing& hiddenListing,
                                      const std::string& directory) {
  const std::shared_ptr<MarkerStore> store = host_.MarkerStoreFor(directory);
  if (!store) {
    CloudLogPrintf(LOG_TRACE, "[ConsolidateCleanupFromRecords] S3 client unavailable for %s", directory.c_str());
    return false;
  }
  IParseUri& parser = host_.Parser();
  std::vector<CLOUDURI> toDelete, toCreate;
  std::set<std::string> markerKeys;
  if (!ConsolidateMarkers(directory, parser, listing, hiddenListing, toDelete, toCreate, markerKeys, store->SplitAt(),
                          clock_))
    return false;
  const CLOUDURI uri = parser.ParseUri(directory);
  // A bucket root has no object of its own to ask about, so it keeps the planned lists; a
  // directory without marker keys is spared the request.
  if (!markerKeys.empty() && !OwnObjectKey(uri).empty()) {
    // Only the hidden folder is listed: the markers go only when the
    // directory's own object is known to be missing, never on a failed check.
    switch (HeadOwnObject(*store, uri)) {
      case MarkerStore::Presence::kExists:
        break;
      case MarkerStore::Presence::kMissing:
        CloudLogPrintf(LOG_TRACE, "Directory %s doesn't exist : clearing all %lu markers", directory.c_str(),
                       static_cast<unsigned long>(markerKeys.size()));
        toDelete.clear();
        for (const std::string& marker : markerKeys) toDelete.push_back(parser.ParseUri(marker));
        break;
      case MarkerStore::Presence::kUnknown:
        CloudLogPrintf(LOG_TRACE, "Marker consolidation of %s : existence check failed", directory.c_str());
        return false;
    }
  }
  if (!toCreate.empty() || !toDelete.empty()) {
    CloudLogPrintf(LOG_TRACE, "Marker consolidation of %s : will add %lu and remove %lu markers", directory.c_str(),
                   static_cast<unsigned long>(toCreate.size()), static_cast<unsigned long>(toDelete.size()));
    store->UpdateDeadDirMarkers(toDelete, toCreate, kMarkerUpdateThreads);  // its result does not fail the step
  }
  return true;
}

MarkerStore::Presence ClientFSConsolidator::OwnObjectPresence(const std::string& directory) {
  const std::shared_ptr<MarkerStore> store = host_.MarkerStoreFor(directory);
  if (!store) return MarkerStore::Presence::kUnknown;
  return HeadOwnObject(*store, host_.Parser().ParseUri(directory));
}

bool ClientFSRecursiveConsolidator::Run(const std::string& root) { return WalkDirectory(root) != kFailed; }

// Children are walked first and their records adjusted, then this directory's step runs on the
// adjusted listing. A kFailed child makes its callers return at once, so the directories above it
// are not processed.
ClientFSRecursiveConsolidator::WalkResult ClientFSRecursiveConsolidator::WalkDirectory(const std::string& path) {
  if (StopRequested()) {
    CloudLogPrintf(LOG_WARNING, "AC Thread asked to stop : Recursive consolidation interrupted in %s", path.c_str());
    return kFailed;
  }
  if (!host_.HasClient(path)) return kFailed;
  Listing listing, hiddenListing;
  host_.FetchAttributeRecords(path, listing, hiddenListing);
  const std::string walked = WithSlash(path);
  const std::string hiddenFolder = std::string(kHiddenMetadataFolder) + "/";
  // The listing names the directory itself both for its own object and for
  // a bare prefix, so that record alone proves nothing once anything else
  // is below.
  bool live = false, onlyItself = true;
  for (auto& record : listing) {
    if (!record || EndsWith(record->path, "//")) continue;
    const std::string child = WithSlash(record->path);
    if (child.find(hiddenFolder) != std::string::npos) {
      onlyItself = false;
      continue;
    }
    // Without this test the directory's own record would send the walk into the same directory
    // without end.
    if (child == walked) continue;
    onlyItself = false;
    if (record->kind != CloudList::kDirectory) {
      live = true;
      continue;
    }
    WalkResult result = WalkDirectory(record->path);
    if (result == kFailed) return kFailed;
    if (result == kLeftoversOnly) {
      // A removed directory whose hidden folder kept objects is still
      // listed as a prefix; only its own object makes it live.
      switch (OwnObjectPresence(record->path)) {
        case MarkerStore::Presence::kExists:
          result = kHasRecords;
          break;
        case MarkerStore::Presence::kMissing:
          break;
        case MarkerStore::Presence::kUnknown:
          CloudLogPrintf(LOG_TRACE, "Consolidation of %s : existence check of %s failed", path.c_str(),
                         record->path.c_str());
          return kFailed;
      }
    }
    if (result == kHasRecords) {
      // A live child counts as a directory with its own object in this
      // directory's marker step. The cache's record stays as it is.
      record = CloudList::MakeTransportRecord(record->kind, record->path, record->name, record->etag, record->size, 1);
      live = true;
    }
  }
  if (!ProcessDirectory(listing, hiddenListing, path)) {
    CloudLogPrintf(LOG_ERROR, "Consolidation routine failed for dir %s", path.c_str());
    return kFailed;
  }
  if (listing.empty() && hiddenListing.empty()) return kEmpty;
  // A listing of just the directory itself, with no hidden records, counts as live. With one
  // hidden record added the result is kLeftoversOnly, and the parent's walk then asks for the
  // directory's own object.
  if (live || (onlyItself && hiddenListing.empty())) return kHasRecords;
  return kLeftoversOnly;
}

bool ClientFSFlatAttributeConsolidator::Run(const std::string& root) {
  ConsolidationListingQueue queue(host_.Parser());
  bool consumed = true;
  // Started before the listing, so batches are worked off while pages arrive. The thread refers to
  // queue and consumed on this stack, so it must be joined before the function is left.
  std::thread consumer = StartNamedThread("posix_flat_cons", [&] { consumed = ConsumeBatches(queue); });
  int rc = -1;
  try {
    rc = host_.FillConsolidationListing(root.empty() ? std::string() : host_.ToUriString(root), queue);
  } catch (...) {
    // Without this mark the consumer would keep waiting for pages and hold up the join. Leaving
    // without the join would destroy a joinable thread, which ends the process.
    queue.MarkListingFinished();
    consumer.join();
    throw;
  }
  queue.MarkListingFinished();
  consumer.join();
  // The thread writes consumed, so it is read only after the join. A listing cut short because the
  // consumer ended gives 1 and passes here; a failed directory shows in consumed.
  return rc >= 0 && consumed;
}

bool ClientFSFlatAttributeConsolidator::ConsumeBatches(ConsolidationListingQueue& queue) {
  bool ok = true;
  for (;;) {
    if (StopRequested()) {
      CloudLogPrintf(LOG_WARNING, "AC Thread asked to stop : Flat consolidation interrupted");
      break;
    }
    // The page count and the finished flag are read before the batch is taken. Read after an empty
    // take, they could already cover a page that arrived in between, and the loop would end or
    // sleep with records left.
    const uint64_t seenPages = queue.PagesAppended();
    const bool finished = queue.ListingFinished();
    AttributeRecordBatch batch = queue.TakeNextAttributeBatch();
    if (!batch.empty) {
      if (!AttributeStep(batch.records, batch.hiddenRecords, batch.directoryKey)) {
        CloudLogPrintf(LOG_ERROR, "Cleanup-consolidation failed to process %s, exiting", batch.directoryKey.c_str());
        ok = false;
        break;
      }
      continue;
    }
    if (finished) break;
    (void)queue.WaitForPage(seenPages, kPageWaitMs);
  }
  // The producer stops at its next page instead of listing on into memory.
  queue.MarkConsumerEnded();
  return ok;
}

std::unique_ptr<ClientFSConsolidator> MakeConsolidator(bool markerCleanup, bool attributeCleanup,
                                                       ConsolidationHost& host, uint64_t period, uint64_t offset,
                                                       std::function<bool()> stopRequested,
                                                       const ConsolidationClock& clock) {
  // Markers need the recursive walk, since it tells the marker step which children are live. With
  // both switches off the flat attribute kind is still chosen.
  if (markerCleanup && attributeCleanup)
    return std::make_unique<ClientFSRecursiveMarkersAndAttributeConsolidator>(host, period, offset,
                                                                             std::move(stopRequested), clock);
  if (markerCleanup)
    return std::make_unique<ClientFSRecursiveMarkersOnlyConsolidator>(host, period, offset, std::move(stopRequested),
                                                                      clock);
  return std::make_unique<ClientFSFlatAttributeConsolidator>(host, period, offset, std::move(stopRequested), clock);
}

}  // namespace consolidation
