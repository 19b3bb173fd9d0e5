// S3CachedMetadata: the metadata cache of the S3 file system. It lists S3
// directories with the parallel S3 listing of the bucket's S3Client, pages through
// recursive listings for the background refresh, and takes clients and
// bucket configuration from S3ClientManager::Inst(). The file system holds
// one for its whole life (S3MetadataCache), created on first use.
//
// Thread-safe like its base; a client that is not an S3Client lists
// nothing.
#pragma once

#include <string>

#include "cloud/s3/client/S3ClientListing.h"
#include "metacache/CommonCacheMetadataHybrid.h"

class S3Client;

class S3CachedMetadata final : public CommonCacheMetadata {
 public:
  // name and number are not used; store null is SharePersist::Inst().
  S3CachedMetadata(const std::string& name, int number, SharePersist* store = nullptr);
  // Stops the background refreshes while this object's listings still work.
  ~S3CachedMetadata() override;

  int FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                      CloudList::RecordList& records, uint32_t flags) override;
  ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, const std::string& token,
                                 const std::shared_ptr<void>& cancellation, uint32_t flags) override;
  CloudClientManager& GetClientManager() override;
  Credentials GetBucketOptions(const std::string& path) override;
};

// The S3 file system's cache, created once per process on first use (a
// racing creator's copy is destroyed) and never destroyed before exit.
[[nodiscard]] S3CachedMetadata& S3MetadataCache();
