#include "cloud/az/fs/AZClientFS.h"

#include <errno.h>

#include <cstring>

#include "clientfs/AZWriteFile.h"
#include "clientfs/CloudBackEnds.h"
#include "clientfs/RemoteFile.h"
#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "metacache/AZCachedMetadata.h"

AZClientFS::AZClientFS(AZCachedMetadata* cache) : KeyByKeyClientFS(cache) { FileDiskCacheIdentity(); }

AZClientFS::~AZClientFS() {
  WithdrawDiskCacheIdentity();
  DropQueueAndDetach();
  delete cache_.exchange(nullptr);
}

CLOUDURI AZClientFS::ParseUri(const char* path) { return ParseAzureUri(RemoteClientFS::ToUriString(path)); }

namespace {

// Whether text is "az://" account "/" container "/" key, neither name empty
// nor holding a "/", the container not ".", the key empty or not starting
// with "/": the form in which rebuilding the text from its parse gives the
// text back. Every name a listing or a walk hands over has it.
bool InAzureOrder(std::string_view text) {
  constexpr std::string_view kHead = "az://";
  if (text.substr(0, kHead.size()) != kHead) return false;
  const size_t accountEnd = text.find('/', kHead.size());
  if (accountEnd == std::string_view::npos || accountEnd == kHead.size()) return false;
  const size_t containerEnd = text.find('/', accountEnd + 1);
  if (containerEnd == std::string_view::npos || containerEnd == accountEnd + 1) return false;
  if (text.substr(accountEnd + 1, containerEnd - accountEnd - 1) == ".") return false;
  return containerEnd + 1 == text.size() || text[containerEnd + 1] != '/';
}

}  // namespace

std::string AZClientFS::ToUriString(const char* path) {
  std::string text = RemoteClientFS::ToUriString(path);
  if (InAzureOrder(text)) return text;
  return UriText(ParseAzureUri(text));
}

int AZClientFS::statLocated(const char* path, const std::string& uri, const CLOUDURI& location, struct stat* st,
                            bool follow, bool* enforced) {
  // stat(path) rebuilds the text as UriText of the parse and parses that
  // again: when the caller's text is in the order that rebuild gives back
  // unchanged, both come out as the caller's, and the two parses are saved.
  if (st && IsUriTextOf(path, uri) && InAzureOrder(uri))
    return KeyByKeyClientFS::statLocated(path, uri, location, st, follow, enforced);
  return stat(path, st, follow, enforced);
}

std::string AZClientFS::UriText(const CLOUDURI& cu) {
  // ToUriString of account/container/prefix+name, made in one buffer that
  // starts with the scheme: every step of a permission walk makes one.
  const std::string_view scheme = SchemeName();
  std::string text;
  text.reserve(scheme.size() + 3 + cu.account.size() + 1 + cu.bucket.size() + 1 + cu.prefix.size() + cu.name.size());
  text.append(scheme).append("://");
  text += cu.account;
  if (!cu.account.empty() && cu.account.back() != '/' && !cu.bucket.empty()) text += '/';
  text += cu.bucket;
  if (cu.prefix != "/") text += '/';
  text += cu.prefix;
  text += cu.name;
  SettleUriText(text);
  return text;
}

bool AZClientFS::CanCopyBetween(const char* from, const char* to) {
  const int saved = errno;
  std::shared_ptr<CloudClient> source = CloudClientFor(ToUriString(from), false);
  std::shared_ptr<CloudClient> target = CloudClientFor(ToUriString(to), false);
  errno = saved;
  return source && source == target;
}

bool AZClientFS::BucketQuery(const char* path, std::string* bucket, std::string* listingUri, std::string* clientUri,
                             bool* namesNoObject) {
  if (strlen(path) < 2) return false;
  const CLOUDURI location = ParseUri(path);
  if (location.account.empty() || location.bucket.empty()) return false;
  *bucket = location.bucket;
  *listingUri = ToUriString(location.account.c_str());
  *clientUri = ToUriString(path);
  *namesNoObject = IsBucketRoot(location);
  return true;
}

CommonCacheMetadata& AZClientFS::ProcessCache() {
  AZCachedMetadata* current = cache_.load(std::memory_order_acquire);
  if (current) return *current;
  auto* made = new AZCachedMetadata("", 0);
  if (cache_.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *current;
}

CloudClientManager& AZClientFS::ManagerInstance() { return AZClientManager::Inst(); }

void AZClientFS::SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) {
  static_cast<AZClientManager&>(manager).metadataCache = store;
}

PosixModeStore* AZClientFS::ManagerPosixModes(CloudClientManager& manager) {
  return static_cast<AZClientManager&>(manager).metadataCache;
}

void AZClientFS::ForgetManagerAfterFork() { AZClientManager::ForgetAfterFork(); }

void AZClientFS::ShutdownManager(bool destroy) {
  if (destroy)
    AZClientManager::Destroy();
  else
    AZClientManager::ShutdownInst();
}

int AZClientFS::CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri, bool) {
  errno = 0;
  if (AZClientFileOps::CreateEmptyFile(std::static_pointer_cast<AZClient>(client), uri, true) == 0) return 0;
  if (errno == 0) errno = EIO;
  return -1;
}

int AZClientFS::ReadFileCloud() const { return RemoteFile::kAzure; }

std::unique_ptr<WriteFileCloud> AZClientFS::MakeWriteFileCloud(const std::shared_ptr<CloudClient>& client) {
  return std::make_unique<AZWriteFileCloud>(std::static_pointer_cast<AZClient>(client));
}

bool AZClientFS::DirectoryOnServer(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                   const std::string& uri) {
  CommonCacheMetadata& cache = ObjectCache();
  const int flags = static_cast<int>(cache.GetObjectFlags(uri, client) | 1);
  // Only an answer that found something: a failed request tells nothing.
  if (client->RequestDirectoryStatus(directory, flags, -1) <= 0) return false;
  std::string name = uri;
  if (!name.empty() && name.back() == '/') name.pop_back();
  (void)cache.map.AddFileEntry(cache.map.NextCacheTransId(),
                               CloudList::MakeTransportRecord(CloudList::kDirectory, name, ".", "", 0, 0), nullptr,
                               kOriginLocal);
  return true;
}

void AZClientFS::QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                       const std::string& dirPath) {
  auto az = std::static_pointer_cast<AZClient>(client);
  QueueCreation(
      [az, directory] {
        errno = 0;
        if (AZClientFileOps::Mkdir(az, directory, true) == 0) return 0;
        if (errno == 0) errno = EIO;
        return -1;
      },
      dirPath);
}

std::vector<std::string> AZClientFS::DeleteObjects(const std::shared_ptr<CloudClient>& client, const std::string&,
                                                   const std::vector<CLOUDURI>& objects, bool, bool directories,
                                                   const std::function<bool(const CLOUDURI&)>&) {
  auto az = std::static_pointer_cast<AZClient>(client);
  std::vector<std::string> failed;
  for (const CLOUDURI& object : objects) {
    // 0 when the blob is gone, deleted now or before.
    const int result = directories ? AZClientFileOps::RmDir(az, object, 0) : AZClientFileOps::Rm(az, object, 0);
    if (result != 0) failed.push_back(UriText(object));
  }
  return failed;
}

int AZClientFS::RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory, bool,
                                          bool* stop) {
  return AZClientFileOps::RmStatsDirEntries(std::static_pointer_cast<AZClient>(client), directory, stop);
}

CLOUDURI AZClientFS::DirectoryObjectOf(const CloudClient&, const CLOUDURI& directory) { return directory; }

std::unique_ptr<RemoteClientFS> MakeAZClientFS() { return std::make_unique<AZClientFS>(); }
