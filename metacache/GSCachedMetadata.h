// GSCachedMetadata: the metadata cache of the Google Cloud Storage file
// system, and GSMetaRecord, the listing record that carries an object's
// metadata. Until the GCS client lands its listings list nothing: there is
// no GSClient to list with, the client manager is a stand-in that parses
// "gs://" paths and builds no client, and every bucket has the default
// configuration. A recursive refresh lists in one pass (never page by
// page: FetchPrefixListing refuses with "DON'T CALL ME") and always ends
// with done set. Thread-safe like its base.
#pragma once

#include <string>

#include "cloud/gs/protocol/GsTypes.h"
#include "metacache/CommonCacheMetadataHybrid.h"

class GSMetaRecord final : public CloudList::TransportRecordUserMeta {
 public:
  GSMetaRecord(char kind, std::string path, std::string name, std::string etag, uint64_t size, uint64_t mtimeMs,
               tavo::gs::ObjectMetadata objectMetadata, uint32_t full)
      : TransportRecordUserMeta(kind, std::move(path), std::move(name), std::move(etag), size, mtimeMs),
        metadata(std::move(objectMetadata)),
        fullProjection(full) {}
  ~GSMetaRecord() override;

  tavo::gs::ObjectMetadata metadata;
  uint32_t fullProjection;  // 1: listed with ACLs ("full"), 0: "noAcl"
};

class GSCachedMetadata final : public CommonCacheMetadata {
 public:
  GSCachedMetadata(const std::string& name, int number, SharePersist* store = nullptr);
  // Stops the background refreshes while this object's listings still work.
  ~GSCachedMetadata() override;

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
