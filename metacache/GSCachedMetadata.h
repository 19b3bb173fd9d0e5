// GSCachedMetadata: the metadata cache of the Google Cloud Storage file
// system. Directories are listed with GSOps::ListDirectory through the
// bucket's GSClient; a listing that fails (any page) stores nothing, so the
// cache keeps what it knew. A tree refresh lists the whole tree in one
// recursive listing (never page by page: FetchPrefixListing refuses with
// "DON'T CALL ME") and always ends with done set. Record paths are always
// "gs://". Thread-safe like its base.
#pragma once

#include <string>

#include "cloud/gs/client/GSMetaRecord.h"
#include "metacache/CommonCacheMetadataHybrid.h"

class GSCachedMetadata final : public CommonCacheMetadata {
 public:
  GSCachedMetadata(const std::string& name, int number, SharePersist* store = nullptr);
  // Stops the background refreshes while this object's listings still work.
  ~GSCachedMetadata() override;

  // 0, or -1 with errno EIO when the listing failed (records then empty).
  int FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                      CloudList::RecordList& records, uint32_t flags) override;
  // Lists nothing: the refresh of this cloud never pages.
  ListingPage FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                 CloudList::RecordList& records, const std::string& token,
                                 const std::shared_ptr<void>& cancellation, uint32_t flags) override;
  CloudClientManager& GetClientManager() override;
  Credentials GetBucketOptions(const std::string& path) override;
  // Keeps a GSMetaRecord's metadata in the cache's own record.
  CloudList::RecordPtr MakeCacheRecord(const CloudList::RecordPtr& record) override;
  void ApplyListing(const std::shared_ptr<CloudClient>& client, const std::string& path,
                    const std::shared_ptr<std::atomic<bool>>& wanted, std::atomic<bool>& done, uint64_t transId,
                    bool longExpiry) override;
};

// The page token of the refusal.
inline constexpr const char* kGsNoPagedListing = "DON'T CALL ME";
