// The consolidation interfaces over one bucket's S3Client: the marker
// requests (one HeadObject that tells "no such key" from every other
// failure, and the client's marker update) and the object work of a
// directory consolidation (PutObject of the first merged object, empty
// objects for the rest on a short-lived pool, batch deletes, the full-hash
// body). The objects are thread-compatible; the client they hold is shared
// and thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud/s3/client/S3Client.h"
#include "consolidation/ConsolidationRunners.h"
#include "consolidation/DirectoryCleanup.h"

namespace consolidation {

// The flat listing of everything below a URI, one ListObjectsV2 page of
// up to 1000 keys per call.
class S3FlatListingSource final : public ListingPageSource {
 public:
  S3FlatListingSource(std::shared_ptr<S3Client> client, IParseUri& parser)
      : client_(std::move(client)), parser_(parser) {}
  bool ListPage(const std::string& uri, std::string& continuation, Listing& page, bool& more) override;

 private:
  std::shared_ptr<S3Client> client_;
  IParseUri& parser_;
};

class S3MarkerStore final : public MarkerStore {
 public:
  explicit S3MarkerStore(std::shared_ptr<S3Client> client) : client_(std::move(client)) {}
  [[nodiscard]] int SplitAt() const override { return client_->credentials.split_at; }
  [[nodiscard]] Presence HeadObject(const std::string& bucket, const std::string& key) override;
  void UpdateDeadDirMarkers(const std::vector<CLOUDURI>& toDelete, const std::vector<CLOUDURI>& toCreate,
                            int threads) override;

 private:
  std::shared_ptr<S3Client> client_;
};

// The retry policy of the first object of a new consolidation.
inline constexpr char kFirstObjectRetryName[] = "S3ClientFS::ProcessRecords::PutObject";
inline constexpr int kFirstObjectAttempts = 64;

class S3ConsolidationObjectStore final : public ConsolidationObjectStore {
 public:
  // `lister` gives the fresh listings the cleanup asks for.
  using Lister = std::function<bool(const std::string& directory, Listing& listing, Listing& hiddenListing)>;
  S3ConsolidationObjectStore(std::shared_ptr<S3Client> client, IParseUri& parser, Lister lister)
      : client_(std::move(client)), parser_(parser), lister_(std::move(lister)) {}

  [[nodiscard]] bool PutObject(const std::string& name, const std::string& body) override;
  [[nodiscard]] bool CreateEmptyObjects(const std::vector<std::string>& names, int width) override;
  [[nodiscard]] bool DeleteObjects(const std::vector<std::string>& names, int width) override;
  [[nodiscard]] std::vector<Hash128> FetchFullHashes(const std::string& name, size_t count) override;
  [[nodiscard]] bool FetchAttributeRecords(const std::string& directory, Listing& listing,
                                           Listing& hiddenListing) override;

 private:
  std::shared_ptr<S3Client> client_;
  IParseUri& parser_;
  Lister lister_;
};

}  // namespace consolidation
