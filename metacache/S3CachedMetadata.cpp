#include "metacache/S3CachedMetadata.h"

#include <atomic>
#include <cerrno>
#include <optional>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"

namespace {

// Any of these status bits says the location is a directory.
constexpr int32_t kDirectoryStatusBits = 0x72;

std::string SchemePrefix(const CloudClient& client) { return client.alternate ? "alts3://" : "s3://"; }

ListInfo MakeListInfo(const CLOUDURI& location, uint32_t flags, bool collect, bool bucketRoot, std::string prefix,
                      std::string name, std::string schemePrefix) {
  ListInfo info;
  info.flags = flags;
  info.collect = collect;
  info.bucketRoot = bucketRoot;
  info.prefix = std::move(prefix);
  info.name = std::move(name);
  info.schemePrefix = std::move(schemePrefix);
  info.uri = location;
  return info;
}

}  // namespace

S3CachedMetadata::S3CachedMetadata(const std::string& name, int number, SharePersist* store)
    : CommonCacheMetadata(name, number, store) {
  ReadCloudSpeedupSetting();
  ReadCacheTimeoutSetting();
}

S3CachedMetadata::~S3CachedMetadata() { ShutdownTracker(); }

int S3CachedMetadata::FetchDirListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                      CloudList::RecordList& records, uint32_t flags) {
  std::shared_ptr<S3Client> s3 = std::dynamic_pointer_cast<S3Client>(client);
  if (!s3) return 0;
  std::atomic<uint32_t> state{S3ClientListing::kRunning};
  errno = 0;
  S3ClientListing::S3ParallelList(state, s3, location, records, flags);
  if (state.load() != S3ClientListing::kFailed) return 0;
  if (errno == 0) errno = EIO;
  return -1;
}

ListingPage S3CachedMetadata::FetchPrefixListing(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                                 CloudList::RecordList& records, const std::string& token,
                                                 const std::shared_ptr<void>& cancellation, uint32_t flags) {
  (void)cancellation;  // only Azure listings can be cancelled
  ListingPage page;
  std::shared_ptr<S3Client> s3 = std::dynamic_pointer_cast<S3Client>(client);
  if (!s3) return page;
  std::string name = location.name;
  std::string prefix = location.prefix;
  const bool bucketRoot = name.empty() && prefix == "/";
  bool collect = false;
  if (bucketRoot) {
    prefix.clear();
    collect = true;
  } else {
    // A failed folder check is a failed page: taken for "no folder" it
    // would end the listing here, and the names of the pages not read
    // would count as deleted.
    const std::optional<int32_t> status = s3->ListDirectoryStatus(location, 0, -1);
    if (!status) {
      page.status = -1;
      return page;
    }
    if ((*status & kDirectoryStatusBits) != 0) {
      if (!name.empty()) prefix = (prefix == "/" ? std::string() : prefix) + name + "/";
      name.clear();
      collect = true;
    } else {
      const int exists = S3ClientFileOps::FileExists(s3, location, false);
      if (exists < 0) {
        page.status = -1;
        return page;
      }
      if (exists == 0) return page;
    }
  }
  ListInfo info = MakeListInfo(location, flags, collect, bucketRoot, prefix, name, SchemePrefix(*s3));
  page.next = token;
  page.status = S3ClientListing::S3List(s3, records, info, page.next);
  if (page.status != 0) page.next.clear();
  return page;
}

CloudClientManager& S3CachedMetadata::GetClientManager() { return S3ClientManager::Inst(); }

Credentials S3CachedMetadata::GetBucketOptions(const std::string& path) {
  if (path.empty()) return Credentials();
  std::shared_ptr<CloudClient> client = GetCloudClient(GetClientManager(), path, false);
  return client ? client->credentials : Credentials();
}

S3CachedMetadata& S3MetadataCache() {
  static std::atomic<S3CachedMetadata*> instance{nullptr};
  S3CachedMetadata* current = instance.load(std::memory_order_acquire);
  if (current) return *current;
  auto* made = new S3CachedMetadata("", 0);
  if (instance.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread installed its cache first
  return *current;
}
