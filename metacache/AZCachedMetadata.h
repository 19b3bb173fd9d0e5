// AZCachedMetadata: the metadata cache of the Azure Blob file system. Its
// listings are AZListForCache (every page, or nothing when a page failed)
// and AZList (one page from a marker, stopped by the caller's token); its
// client manager is AZClientManager's instance. Thread-safe like its base.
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
};
