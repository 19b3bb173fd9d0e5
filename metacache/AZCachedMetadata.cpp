#include "metacache/AZCachedMetadata.h"

#include <cerrno>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/az/client/AZListing.h"

AZCachedMetadata::AZCachedMetadata(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadata(name, number, store) {
  ReadCloudSpeedupSetting();
  ReadCacheTimeoutSetting();
}

AZCachedMetadata::~AZCachedMetadata() { ShutdownTracker(); }

int AZCachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                      CloudList::RecordList& records, uint32_t flags) {
  auto az = std::dynamic_pointer_cast<AZClient>(client);
  if (!az) return 0;  // a foreign client lists nothing here
  return AZListForCache(az, location, records, flags);
}

ListingPage AZCachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>& client,
                                                 const CLOUDURI& location, CloudList::RecordList& records,
                                                 const std::string& token,
                                                 const std::shared_ptr<void>& cancellation, uint32_t flags) {
  ListingPage page;
  auto az = std::dynamic_pointer_cast<AZClient>(client);
  if (!az) return page;
  // The only tokens handed out for Azure listings are the manager's.
  auto cancel = std::static_pointer_cast<AZCancellationToken>(cancellation);
  AzListPage listed = AZList(az, location, records, token, cancel, flags);
  if (!listed.ok) {
    records.clear();
    page.status = -1;
    errno = listed.error;
    return page;
  }
  page.next = listed.next;
  return page;
}

CloudClientManager& AZCachedMetadata::GetClientManager() { return AZClientManager::Inst(); }
