// The consolidators of one pass over a bucket's trees: recursive ones walk
// a root depth first through the metadata cache (children before their
// parent) and run a per-directory step; the flat one lets the file system
// list the whole root while the "posix_flat_cons" thread runs the
// attribute step per directory as the listing arrives. The file system,
// its metadata cache and the bucket's client are reached through
// ConsolidationHost; a consolidator does not own it. One consolidator
// serves one pass on the caller's thread (the flat one adds its thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/client/CloudClientManager.h"
#include "common/CloudUri.h"
#include "consolidation/ConsolidationClock.h"
#include "consolidation/ConsolidationListing.h"
#include "consolidation/PayloadParts.h"

namespace consolidation {

// The marker requests of one bucket client.
class MarkerStore {
 public:
  enum class Presence { kExists, kMissing, kUnknown };
  virtual ~MarkerStore() = default;
  [[nodiscard]] virtual int SplitAt() const = 0;
  // One HeadObject; kMissing only for "no such key", kUnknown for every
  // other failure (denied, server error, time-out).
  [[nodiscard]] virtual Presence HeadObject(const std::string& bucket, const std::string& key) = 0;
  // Deletes and creates marker objects on up to `threads` threads.
  virtual void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toDelete, const std::vector<CLOUDURI>& toCreate,
                                    int threads) = 0;
};

// What a pass uses of the file system, its metadata cache and its clients.
class ConsolidationHost {
 public:
  virtual ~ConsolidationHost() = default;
  [[nodiscard]] virtual IParseUri& Parser() = 0;
  [[nodiscard]] virtual std::string ToUriString(const std::string& root) = 0;
  // False when the path's bucket has no client.
  [[nodiscard]] virtual bool HasClient(const std::string& path) = 0;
  // The directory's listing and its hidden folder's, from the metadata cache.
  virtual void FetchAttributeRecords(const std::string& path, Listing& listing, Listing& hiddenListing) = 0;
  // The attribute step of one directory.
  [[nodiscard]] virtual bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                                      const Listing& listing,
                                                                      const Listing& hiddenListing, uint64_t period,
                                                                      uint64_t offset) = 0;
  // Lists everything below `uri` into the queue (ListIntoQueue); 0 or more
  // is success.
  virtual int FillConsolidationListing(const std::string& uri, ConsolidationListingQueue& queue) = 0;
  // Null when the directory's bucket has no S3 client.
  [[nodiscard]] virtual std::shared_ptr<MarkerStore> MarkerStoreFor(const std::string& directory) = 0;
};

// Workers the marker update may use.
constexpr int kMarkerUpdateThreads = 50;

class ClientFSConsolidator {
 public:
  ClientFSConsolidator(ConsolidationHost& host, uint64_t period, uint64_t offset, std::function<bool()> stopRequested,
                       const ConsolidationClock& clock = SystemConsolidationClock())
      : host_(host), period_(period), offset_(offset), stopRequested_(std::move(stopRequested)), clock_(clock) {}
  virtual ~ClientFSConsolidator() = default;
  ClientFSConsolidator(const ClientFSConsolidator&) = delete;
  ClientFSConsolidator& operator=(const ClientFSConsolidator&) = delete;
  // One root, already a URI; true when the pass over it succeeded.
  virtual bool Run(const std::string& root) = 0;

 protected:
  [[nodiscard]] bool StopRequested() const { return stopRequested_ && stopRequested_(); }
  bool AttributeStep(const Listing& listing, const Listing& hiddenListing, const std::string& directory);
  bool MarkerStep(const Listing& listing, const Listing& hiddenListing, const std::string& directory);
  // Whether the directory's own object exists, by one HeadObject; kUnknown
  // also when the bucket has no client.
  [[nodiscard]] MarkerStore::Presence OwnObjectPresence(const std::string& directory);

  ConsolidationHost& host_;
  const uint64_t period_;
  const uint64_t offset_;
  const std::function<bool()> stopRequested_;
  const ConsolidationClock& clock_;
};

class ClientFSRecursiveConsolidator : public ClientFSConsolidator {
 public:
  using ClientFSConsolidator::ClientFSConsolidator;
  bool Run(const std::string& root) override;
  virtual bool ProcessDirectory(const Listing& listing, const Listing& hiddenListing, const std::string& directory) = 0;

 private:
  // kLeftoversOnly: nothing lives below the directory but objects in
  // hidden folders (its own or those of such sub-directories), which a
  // removal can leave behind.
  enum WalkResult { kHasRecords = 0, kEmpty = 1, kFailed = 2, kLeftoversOnly = 3 };
  WalkResult WalkDirectory(const std::string& path);
};

class ClientFSRecursiveAttributeConsolidator final : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;
  bool ProcessDirectory(const Listing& listing, const Listing& hiddenListing, const std::string& directory) override {
    return AttributeStep(listing, hiddenListing, directory);
  }
};

class ClientFSRecursiveMarkersOnlyConsolidator final : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;
  bool ProcessDirectory(const Listing& listing, const Listing& hiddenListing, const std::string& directory) override {
    return MarkerStep(listing, hiddenListing, directory);
  }
};

class ClientFSRecursiveMarkersAndAttributeConsolidator final : public ClientFSRecursiveConsolidator {
 public:
  using ClientFSRecursiveConsolidator::ClientFSRecursiveConsolidator;
  bool ProcessDirectory(const Listing& listing, const Listing& hiddenListing, const std::string& directory) override {
    return AttributeStep(listing, hiddenListing, directory) && MarkerStep(listing, hiddenListing, directory);
  }
};

class ClientFSFlatAttributeConsolidator final : public ClientFSConsolidator {
 public:
  using ClientFSConsolidator::ClientFSConsolidator;
  // False when the listing or a directory failed; a stop is no failure.
  bool Run(const std::string& root) override;

 private:
  // The "posix_flat_cons" thread; false when a directory failed.
  bool ConsumeBatches(ConsolidationListingQueue& queue);
};

// The kind a pass uses, from the two cleanup switches.
[[nodiscard]] std::unique_ptr<ClientFSConsolidator> MakeConsolidator(bool markerCleanup, bool attributeCleanup,
                                                                     ConsolidationHost& host, uint64_t period,
                                                                     uint64_t offset,
                                                                     std::function<bool()> stopRequested,
                                                                     const ConsolidationClock& clock =
                                                                         SystemConsolidationClock());

}  // namespace consolidation
