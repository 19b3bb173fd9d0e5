// A cloud file system's side of attribute consolidation: what a pass uses
// of the file system (its parser, its metadata cache's listings, the
// bucket clients) as a consolidation::ConsolidationHost. The pass itself,
// the per-directory merge and the object work are consolidation/'s; the
// cloud gives the object store of one bucket and, on S3, the markers and
// the flat listing. Borrowed by one pass on the runner's thread and the
// flat consumer's.
#pragma once

#include <memory>
#include <string>

#include "consolidation/ConsolidationRunners.h"

class ObjectClientFS;

class ObjectConsolidationHost final : public consolidation::ConsolidationHost {
 public:
  explicit ObjectConsolidationHost(ObjectClientFS& fs) : fs_(fs) {}
  [[nodiscard]] IParseUri& Parser() override;
  [[nodiscard]] std::string ToUriString(const std::string& root) override;
  [[nodiscard]] bool HasClient(const std::string& path) override;
  void FetchAttributeRecords(const std::string& path, consolidation::Listing& listing,
                             consolidation::Listing& hiddenListing) override;
  [[nodiscard]] bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                              const consolidation::Listing& listing,
                                                              const consolidation::Listing& hiddenListing,
                                                              uint64_t period, uint64_t offset) override;
  int FillConsolidationListing(const std::string& uri, consolidation::ConsolidationListingQueue& queue) override;
  [[nodiscard]] std::shared_ptr<consolidation::MarkerStore> MarkerStoreFor(const std::string& directory) override;

 private:
  ObjectClientFS& fs_;
};
