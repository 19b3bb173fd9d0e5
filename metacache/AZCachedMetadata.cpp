#include "metacache/AZCachedMetadata.h"

#include "metacache/StandInManagers.h"

AZCachedMetadata::AZCachedMetadata(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadata(name, number, store) {
  ReadCloudSpeedupSetting();
  ReadCacheTimeoutSetting();
}

AZCachedMetadata::~AZCachedMetadata() { ShutdownTracker(); }

int AZCachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&, CloudList::RecordList&,
                                      uint32_t) {
  return 0;  // every client is foreign until the Azure client lands
}

ListingPage AZCachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&,
                                                 CloudList::RecordList&, const std::string&,
                                                 const std::shared_ptr<void>&, uint32_t) {
  return {};
}

CloudClientManager& AZCachedMetadata::GetClientManager() { return AzStandInClientManager(); }

Credentials AZCachedMetadata::GetBucketOptions(const std::string&) { return Credentials(); }
