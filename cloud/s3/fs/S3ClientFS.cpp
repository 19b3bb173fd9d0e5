#include "cloud/s3/fs/S3ClientFS.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "clientfs/CloudBackEnds.h"
#include "clientfs/RemoteFile.h"
#include "clientfs/S3WriteFile.h"
#include "cloud/client/GetClient.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/s3/fs/S3DiskCachePins.h"
#include "cloud/s3/fs/S3UploadResume.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/RuntimeSettings.h"
#include "metadata/MetadataHelpers.h"
#include "metacache/DirectoryUsageTracker.h"
#include "metacache/S3CachedMetadata.h"
#include "upload/WriteCache.h"

namespace {

// A resumed upload still running is the copy of someone's data; past the
// wait it stays claimed by this process, and the next one takes it over.
void WaitForResumedUploads() {
  if (!WaitForS3UploadResume(std::chrono::minutes(2)))
    CloudLogPrintf(LOG_WARNING, "%s", "The resumed uploads did not finish before exit; the next process goes on");
}

// The path of a directory object as the cache knows the directory: with
// "D/d" markers, the text before the hidden folder (its trailing "/" kept).
std::string DirectoryPathOf(std::string path, bool markers) {
  if (!markers) return path;
  size_t hidden = path.find(kHiddenFolderMarker);
  return hidden == std::string::npos ? path : path.substr(0, hidden);
}

}  // namespace

CLOUDURI S3DirectoryObject(CLOUDURI uri, bool markers) {
  if (markers) {
    if (uri.prefix == "/") uri.prefix.clear();
    uri.prefix += uri.name;
    if (!uri.name.empty() && uri.name.back() != '/') uri.prefix += '/';
    uri.prefix += kHiddenFolderMarker;
    uri.prefix += '/';
    uri.name = "D/d";
  } else if (uri.name.empty()) {
    if (!uri.prefix.empty() && uri.prefix.back() != '/') uri.prefix += '/';
  } else if (uri.name.back() != '/') {
    uri.name += '/';
  }
  return uri;
}

bool matchesWriteConditionPattern(const std::string& path) {
  std::set<std::string> names = RuntimeSettings::ExclWriteSnapshot();
  if (names.empty()) return false;
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot + 1 >= path.size()) return false;
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return names.count(extension) != 0;
}

S3ClientFS::S3ClientFS() : S3ClientFS(nullptr) {}

S3ClientFS::S3ClientFS(S3CachedMetadata* cache) : ObjectClientFS(cache) {
  if (GetEnv("__TAVO_DELETE_CACHE__")) {
    CloudLogPrintf(LOG_DEBUG, "%s", "Deleting cache due to finding \"__TAVO_DELETE_CACHE__\" in environment");
    if (MetadataMap()->ClearCacheByScope(kClearWholeStore, "", false, 1) < 0)
      CloudLogPrintf(LOG_ERROR, "S3ClientFS::S3ClientFS() - failed to clear cache");
  }
  FileDiskCacheIdentity();
  AttachS3PinSource(this);
}

S3ClientFS::~S3ClientFS() {
  WithdrawDiskCacheIdentity();
  DetachS3PinSource(this);
  // The worker's flushes use the queue and the manager.
  StopAttributeWorker();
  DetachFromManager();
  queue_.reset();
  WaitForResumedUploads();
}

S3CachedMetadata& S3ClientFS::Cache() { return static_cast<S3CachedMetadata&>(ObjectCache()); }

S3ClientManager& S3ClientFS::Manager() { return static_cast<S3ClientManager&>(ObjectManager()); }

std::shared_ptr<S3Client> S3ClientFS::ClientFor(const std::string& uri, bool skipPosix) {
  return GetClient<S3Client>(Manager(), uri, skipPosix);
}

bool S3ClientFS::DeletesOneByOne(const CloudClient& client) { return client.credentials.no_delete_objects; }

std::vector<std::string> S3ClientFS::DeleteObjects(const std::shared_ptr<CloudClient>& client,
                                                   const std::string& bucket, const std::vector<CLOUDURI>& objects,
                                                   bool oneByOne, bool directories,
                                                   const std::function<bool(const CLOUDURI&)>& stillDoomed) {
  auto s3 = std::static_pointer_cast<S3Client>(client);
  std::vector<std::string> failed;
  if (oneByOne) {
    failed = S3ClientFileOps::DeleteQueuedObjects(s3, bucket, objects, directories);
  } else if (stillDoomed) {
    std::map<std::string, const CLOUDURI*> byKey;
    for (const CLOUDURI& object : objects) byKey[S3ObjectKey(object)] = &object;
    failed = S3ClientFileOps::BatchRemoveBucketObjects(s3, bucket, objects, [&](const std::string& key) {
      auto it = byKey.find(key);
      return it == byKey.end() || stillDoomed(*it->second);
    });
  } else {
    failed = S3ClientFileOps::BatchRemoveBucketObjects(s3, bucket, objects);
  }
  for (std::string& key : failed) key = "s3://" + key;
  return failed;
}

int S3ClientFS::RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                          bool oneByOne, bool* stop) {
  auto s3 = std::static_pointer_cast<S3Client>(client);
  return oneByOne ? S3ClientFileOps::FlatRmStatsDirEntries(s3, directory, stop)
                  : S3ClientFileOps::RmStatsDirEntries(s3, directory, nullptr, stop);
}

const char* S3ClientFS::HiddenFolderRemovalName(bool oneByOne) {
  return oneByOne ? "S3ClientFileOps::FlatRmStatsDirEntries" : "S3ClientFileOps::RmStatsDirEntries";
}

CLOUDURI S3ClientFS::DirectoryObjectOf(const CloudClient& client, const CLOUDURI& directory) {
  return S3DirectoryObject(directory, client.credentials.directory_markers);
}

std::string S3ClientFS::DirectoryOfObject(const CloudClient& client, const std::string& objectPath) {
  return DirectoryPathOf(objectPath, client.credentials.directory_markers);
}

int S3ClientFS::CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                  bool writeCondition) {
  return S3ClientFileOps::CreateEmptyFile(std::static_pointer_cast<S3Client>(client), uri, true, writeCondition);
}

bool S3ClientFS::CreatesUnderWriteCondition(const CloudClient& client, const std::string& uri, int flags) {
  return client.credentials.write_condition && matchesWriteConditionPattern(uri) && (flags & O_EXCL);
}

int S3ClientFS::ReadFileCloud() const { return RemoteFile::kS3; }

std::unique_ptr<ClientFile> S3ClientFS::remoteOpenReadAhead(const char* path, uint64_t size, int flags,
                                                            ReadAheadPoolSlot& slot, uint64_t budget,
                                                            PrefetchGrant& grant) {
  if ((flags & O_ACCMODE) != O_RDONLY || (flags & (O_PATH | O_DIRECTORY))) {
    errno = EINVAL;
    return nullptr;
  }
  const std::string uri = ToUriString(path);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    errno = EIO;
    return nullptr;
  }
  uint32_t recordFlags = 0;
  (void)ObjectCache().TestObjectFlags(uri, client, &recordFlags);
  return RemoteFile::RemoteFileReadAhead(uri, size, flags, this, RemoteFile::kS3, recordFlags, slot,
                                         budget, grant);
}

std::unique_ptr<WriteFileCloud> S3ClientFS::MakeWriteFileCloud(const std::shared_ptr<CloudClient>& client) {
  return std::make_unique<S3WriteFileCloud>(std::static_pointer_cast<S3Client>(client));
}

bool S3ClientFS::DeletesAtOnce(const CloudClient& client, const std::string& uri) {
  return client.credentials.write_condition && matchesWriteConditionPattern(uri);
}

int S3ClientFS::DeleteObjectNow(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                uint32_t objectFlags) {
  return S3ClientFileOps::Rm(std::static_pointer_cast<S3Client>(client), location, objectFlags);
}

bool S3ClientFS::AsksServerWhenMissing(const std::string& uri) { return matchesWriteConditionPattern(uri); }

CommonCacheMetadata& S3ClientFS::ProcessCache() { return S3MetadataCache(); }

CloudClientManager& S3ClientFS::ManagerInstance() { return S3ClientManager::Inst(); }

void S3ClientFS::SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) {
  static_cast<S3ClientManager&>(manager).metadataCache = store;
}

PosixModeStore* S3ClientFS::ManagerPosixModes(CloudClientManager& manager) {
  return static_cast<S3ClientManager&>(manager).metadataCache;
}

CLOUDURI S3ClientFS::ParseUri(const char* path) {
  // A path that is its own URI text (every walked path) is parsed where it
  // lies: every stat's permission walk parses one.
  if (IsUriTextOf(path, path)) return ParseS3UriView(path);
  std::string text = ToUriString(path);
  return ParseS3Uri(text);
}

int S3ClientFS::BucketComponentCount(const char* path) {
  // Only an access point's ARN spans two components, and the scheme that
  // ToUriString may put in front cannot make "arn:aws": a path without it
  // is answered without making its URI (the path walk asks on every stat).
  if (!path || !std::strstr(path, "arn:aws")) return 1;
  std::string text = ToUriString(path);
  return S3BucketComponentCount(text.c_str());
}

void S3ClientFS::OnForkChild() {
  // The parent's manager, upload engine, worker and queue belong to threads
  // that do not exist here: abandoned, never destroyed.
  S3ClientManagerDropInChild();
  WriteCache::Forget();
  ForgetAttributeWorkerInChild();
  (void)queue_.release();
  queue_ = std::make_unique<ObjectDeletedObjectsQueue>(this);
  if (CommonCacheMetadata* cache = CacheIfMade()) cache->ReplaceTrackerInChild();
  ForgetManager();
}

void S3ClientFS::Shutdown(bool destroy) {
  // What is still queued is deleted now, on this thread: the process may
  // be about to end, and mkdir's writes on "gen_pool" with it.
  // The queue stays: a caller that goes on after Shutdown still removes
  // through it (its jobs then run on the calling thread).
  // The deletions go first: the worker's last flush is skipped while any
  // are pending, and every attribute change not yet written would be lost
  // with the process.
  if (queue_) queue_->Drain();
  StopAttributeWorker();
  if (AttachedToManager()) UpstreamManager::Instance().GeneralPool().WaitIdle();
  // The pass finishing earlier processes' uploads uses the shared store,
  // which closes once the file systems are shut down at exit: left running,
  // its next access would fail and print a note into the program's
  // standard error.
  WaitForResumedUploads();
  if (CommonCacheMetadata* cache = CacheIfMade()) cache->ShutdownTracker();
  S3ClientManagerShutdown(destroy);
  if (destroy) ForgetManager();
}

bool S3ClientFS::MarkerCleanup() { return MetadataMap()->SgCleanup(); }

bool S3ClientFS::CanCopyBetween(const char* from, const char* to) {
  int saved = errno;
  std::shared_ptr<S3Client> source = ClientFor(ToUriString(from), false);
  std::shared_ptr<S3Client> target = ClientFor(ToUriString(to), false);
  bool answer = false;
  if (source && target && !source->credentials.keys_missing &&
      source->credentials.access_key_id == target->credentials.access_key_id) {
    if (source->credentials.region == target->credentials.region) {
      answer = true;
    } else {
      struct stat st;
      answer = stat(from, &st, true, nullptr) != 0 || static_cast<uint64_t>(st.st_size) < kCrossRegionCopyLimit;
    }
  }
  errno = saved;
  return answer;
}

std::unique_ptr<RemoteClientFS> MakeS3ClientFS() {
  // Uploads that earlier processes left behind go on in the background.
  StartS3UploadResume();
  return std::make_unique<S3ClientFS>();
}
