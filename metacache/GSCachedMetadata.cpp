#include "metacache/GSCachedMetadata.h"

#include <cerrno>

#include "cloud/client/GetClient.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSOps.h"
#include "libc/Resolver.h"
#include "metadata/MetadataHelpers.h"

namespace {

constexpr uint32_t kTreeListingFlags = GSOps::kListRecursive | 0x10;  // recursive, the name as a directory

}  // namespace

GSCachedMetadata::GSCachedMetadata(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadata(name, number, store) {
  ReadCloudSpeedupSetting();
  ReadCacheTimeoutSetting();
}

GSCachedMetadata::~GSCachedMetadata() { ShutdownTracker(); }

int GSCachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                      CloudList::RecordList& records, uint32_t flags) {
  auto gs = std::dynamic_pointer_cast<GSClient>(client);
  auto storage = gs ? gs->GetStorageClient() : nullptr;
  if (!storage) return 0;
  std::atomic<bool> keepGoing{true};
  // A folder is listed without ACLs: the server would render and send a
  // list of them for every object, which no stat uses. A copy, which
  // carries the ACL, reads its source's own. Pages are read ahead where
  // threads may be made, as S3's ranges are listed in parallel: the
  // server then works on the next page while this one becomes records.
  uint32_t listingFlags = flags | GSOps::kListNoAcl;
  if (!client->credentials.no_parallel_listing && !tavo::real::AllocatorMismatch)
    listingFlags |= GSOps::kListReadAhead;
  return GSOps::ListDirectory(*storage, gs->GetRequestPayerOption(), location, records, keepGoing, listingFlags,
                              false);
}

ListingPage GSCachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>&, const CLOUDURI&,
                                                 CloudList::RecordList&, const std::string&,
                                                 const std::shared_ptr<void>&, uint32_t) {
  ListingPage page;
  page.next = kGsNoPagedListing;
  return page;
}

CloudClientManager& GSCachedMetadata::GetClientManager() { return GSClientManager::Inst(); }

Credentials GSCachedMetadata::GetBucketOptions(const std::string& path) {
  if (path.empty()) return Credentials();
  std::shared_ptr<CloudClient> client = GetCloudClient(GetClientManager(), path, false);
  return client ? client->credentials : Credentials();
}

CloudList::RecordPtr GSCachedMetadata::MakeCacheRecord(const CloudList::RecordPtr& record) {
  const auto* listed = dynamic_cast<const GSMetaRecord*>(record.get());
  if (!listed) return CommonCacheMetadata::MakeCacheRecord(record);
  return std::make_shared<GSMetaRecord>(record->kind, record->path, BaseNameOf(record->path), record->etag, 0, 0,
                                        listed->metadata, listed->fullProjection);
}

void GSCachedMetadata::ApplyListing(const std::shared_ptr<CloudClient>& client, const std::string& path,
                                    const std::shared_ptr<std::atomic<bool>>& wanted, std::atomic<bool>& done,
                                    uint64_t transId, bool longExpiry) {
  auto gs = std::dynamic_pointer_cast<GSClient>(client);
  auto storage = gs ? gs->GetStorageClient() : nullptr;
  GSClientManager& manager = GSClientManager::Inst();
  if (storage && !manager.IsShuttingDown()) {
    const CLOUDURI location = manager.ParseUri(path);
    CloudList::RecordList listed;
    std::atomic<bool> always{true};
    const std::atomic<bool>& keepGoing = wanted ? *wanted : always;
    const int64_t listedNs = NowNs();
    if (GSOps::ListDirectory(*storage, gs->GetRequestPayerOption(), location, listed, keepGoing, kTreeListingFlags,
                             false) == 0) {
      const std::string bucketText = "gs://" + location.bucket;
      const bool posix = PosixAppliesFor(GetBucketOptions(bucketText));
      const size_t cut = bucketText.size() + 1;
      TreeGroups groups;
      HiddenRecords hidden;
      for (const CloudList::RecordPtr& record : listed) {
        if (!posix && record->path.find(kHiddenFolderMarker) != std::string::npos) continue;
        AddListedRecordToTree(groups, bucketText, record->path.size() > cut ? record->path.substr(cut) : "", "",
                              record, hidden);
      }
      if (!groups.empty())
        RecursiveUpdate(groups, MergeHiddenFolderRecords(groups, hidden, listedNs), path, transId, longExpiry);
    }
  }
  // Also after a failed or skipped listing: the tracker's refresh of this
  // directory has run.
  done.exchange(true);
}
