// AZCachedMetadata: the metadata cache of the Azure Blob file system. Until
// the Azure client lands there is no AZClient, so every client it is given
// is foreign and lists nothing; its client manager is a stand-in that parses
// "az://account/container/..." paths and builds no client, and every
// container has the default configuration. Thread-safe like its base.
#pragma once

#include <string>

#include "metacache/CommonCacheMetadataHybrid.h"

class AZCachedMetadata final : public CommonCacheMetadata {
 public:
  AZCachedMetadata(const std::string& name, int number, SharePersist* store = nullptr);
  // Stops the background refreshes while this object's listings still work.
  ~AZCachedMetadata() override;

  int FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                      CloudList::RecordList& records, uint32_t flags) override;
  ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, const std::string& token,
                                 const std::shared_ptr<void>& cancellation, uint32_t flags) override;
  CloudClientManager& GetClientManager() override;
  Credentials GetBucketOptions(const std::string& path) override;
};
