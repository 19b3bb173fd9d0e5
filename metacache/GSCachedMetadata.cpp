#include "metacache/GSCachedMetadata.h"

#include "metacache/StandInManagers.h"

GSMetaRecord::~GSMetaRecord() = default;

GSCachedMetadata::GSCachedMetadata(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadata(name, number, store) {
  ReadCloudSpeedupSetting();
  ReadCacheTimeoutSetting();
}

GSCachedMetadata::~GSCachedMetadata() { ShutdownTracker(); }

int GSCachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&, CloudList::RecordList&,
                                      uint32_t) {
  return 0;  // no GCS client to list with yet
}

ListingPage GSCachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&,
                                                 CloudList::RecordList&, const std::string&,
                                                 const std::shared_ptr<void>&, uint32_t) {
  ListingPage page;
  page.next = kGsNoPagedListing;
  return page;
}

CloudClientManager& GSCachedMetadata::GetClientManager() { return GsStandInClientManager(); }

Credentials GSCachedMetadata::GetBucketOptions(const std::string&) { return Credentials(); }

CloudList::RecordPtr GSCachedMetadata::MakeCacheRecord(const CloudList::RecordPtr& record) {
  const auto* listed = dynamic_cast<const GSMetaRecord*>(record.get());
  if (!listed) return CommonCacheMetadata::MakeCacheRecord(record);
  return std::make_shared<GSMetaRecord>(record->kind, record->path, BaseNameOf(record->path), record->etag, 0, 0,
                                        listed->metadata, listed->fullProjection);
}

void GSCachedMetadata::ApplyListing(const std::shared_ptr<CloudClient>&, const std::string&,
                                    const std::shared_ptr<std::atomic<bool>>&, std::atomic<bool>& done, uint64_t,
                                    bool) {
  // Without a storage client there is nothing to list; the refresh still
  // counts as done, as after a failed GCS listing.
  done.exchange(true);
}
