// Directories on an object store: mkdir and rmdir. A directory exists in
// the bucket as the objects the cloud's part writes for it (its directory
// object, the key ending in "/", or S3's markers).
//
// mkdir answers at once: the cache records the directory as created and
// create-requested, and a "gen_pool" task writes the evidence and clears
// the mark; whoever needs the directory in the bucket (a child's mkdir,
// rmdir) waits for the mark first, in this process or another. rmdir
// decides emptiness from the cache's listing, forgets the directory, and
// hands its objects to the deleted-objects queue.
#include <errno.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "cloud/client/UpstreamManager.h"
#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectNameLookup.h"
#include "common/CloudLog.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataHelpers.h"

namespace {

constexpr useconds_t kCreatePollUs = 10000;

std::string WithSlash(std::string path) {
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// The text before the last "/" of a URI text (the parent directory).
std::string ParentOf(const std::string& uri) {
  size_t slash = uri.rfind('/');
  return slash == std::string::npos ? std::string() : uri.substr(0, slash);
}

}  // namespace

void ObjectClientFS::QueueCreation(std::function<int()> create, const std::string& dirPath) {
  CommonCacheMetadataMap* map = MetadataMap();
  auto task = [map, create = std::move(create), dirPath] {
    const bool made = create() == 0;
    const int error = errno;
    (void)map->RecursiveClearCreateRequestedFlag(map->NextCacheTransId(), dirPath);
    if (made) return;
    CloudLogPrintf(LOG_ERROR, "Failed to create directory %s: %s", dirPath.c_str(), std::strerror(error));
    (void)map->MakeExpired(map->NextCacheTransId(), dirPath, kFormDir);
  };
  try {
    UpstreamManager::Instance().EnqueueGeneral(ThreadPool::TimePoint{}, task);
  } catch (const std::runtime_error&) {
    task();
  }
}

void ObjectClientFS::WaitForCreate(const std::string& directory) {
  CommonCacheMetadataMap* map = MetadataMap();
  if (!map->IsCreateRequestedByLiveProcess(directory)) return;
  CloudLogPrintf(LOG_TRACE, "Waiting for create to complete %s", directory.c_str());
  while (map->IsCreateRequestedByLiveProcess(directory)) usleep(kCreatePollUs);
  CloudLogPrintf(LOG_TRACE, "Create completed %s", directory.c_str());
}

std::shared_ptr<CloudClient> ObjectClientFS::CloudClientToChange(const std::string& uri, bool refused) {
  if (refused) {
    errno = EPERM;
    return nullptr;
  }
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) errno = EINVAL;
  return client;
}

int ObjectClientFS::mkdir(const char* path, mode_t mode) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  const std::string dirPath = WithSlash(uri);
  const CLOUDURI u = ParseUri(dirPath.c_str());
  if (!CheckPathLimits(u)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!KeyIsUtf8(u)) {
    errno = EILSEQ;
    return -1;
  }
  std::shared_ptr<CloudClient> client = CloudClientToChange(uri, u.bucket.empty() || u.prefix.empty() || u.prefix == "/");
  if (!client) return -1;
  // Queued directories are not grouped by bucket: look through them all.
  queue_->Cancel(u, true, false);
  WaitForCreate(ParentOf(uri) + "/");

  CommonCacheMetadata& cache = ObjectCache();
  StatInfoResult r = cache.LookupStatInfo(uri, true, client, 0);
  if (r.record || r.flagsOrErrno == EAGAIN) {
    errno = EEXIST;
    return -1;
  }
  // A lookup that failed cannot tell that the name is free.
  if (const int answer = AbsentOrFailure(r.flagsOrErrno); answer != ENOENT) {
    errno = answer;
    return -1;
  }
  // In a bucket the server does not have, the folder's object could never
  // be made: say so now, not in a job after mkdir answered success. (An
  // empty answer, the server not telling, goes on as before.)
  if (client->BucketExists() == false) {
    errno = ENOENT;
    return -1;
  }
  if (DirectoryOnServer(client, u, uri)) {
    errno = EEXIST;
    return -1;
  }
  const Credentials settings = client->credentials;
  std::vector<std::string> madeOnTheWay;
  if (cache.map.PosixAppliesForMode(settings.posix_mode)) madeOnTheWay = FoldersMissingAbove(uri);
  (void)cache.InsertCreatedDirectory(uri);

  QueueDirectoryObjects(client, u, dirPath);

  if (cache.map.PosixAppliesForMode(settings.posix_mode)) {
    TouchMTime(uri);
    NFSSetAttrib change;
    change.mode = static_cast<int32_t>(mode);
    (void)setAttr(uri.c_str(), change);
    TouchMTime(ParentOf(uri));
    SetMadeOnTheWay(madeOnTheWay);
  }
  errno = saved;
  return 0;
}

int ObjectClientFS::rmdir(const char* path) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  const CLOUDURI u = ParseUri(uri.c_str());
  if (!CheckPathLimits(u)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A bucket root is no directory to remove: its job would clear the
  // bucket's own hidden folder.
  std::shared_ptr<CloudClient> client = CloudClientToChange(uri, !NamesABucket(u) || IsBucketRoot(u));
  if (!client) return -1;
  CommonCacheMetadata& cache = ObjectCache();
  char kind = CloudList::kDirectory;
  if (cache.GetObjectType(uri, client, &kind) == 0 && kind != CloudList::kDirectory) {
    errno = ENOTDIR;
    return -1;
  }
  errno = saved;

  // A removal must not interleave with a pass of the attribute worker.
  std::unique_lock<std::mutex> workerLock = HoldAttributeWorker();
  const std::string dirPath = WithSlash(uri);
  WaitForCreate(dirPath);
  cache.RemoveCachedAttributesKey(u);

  DirEntryList entries;
  if (cache.ListDirectory(uri, &entries, client, false) == -1) {
    // Only a listing that answered says the directory is gone; a failed
    // one leaves its record alone and is the caller's error.
    if (errno != ENOENT) return -1;
    (void)cache.map.DeleteObject(cache.map.NextCacheTransId(), uri, kFormDir, kDeletedByUpdate, kOriginLocal);
    errno = ENOENT;
    return -1;
  }
  if (!entries.empty()) {
    errno = ENOTEMPTY;
    return -1;
  }

  (void)cache.map.DeleteObject(cache.map.NextCacheTransId(), uri, kFormDir, kDeletedByAction, kOriginLocal);
  if (cache.map.PosixAppliesForMode(client->credentials.posix_mode)) {
    // The deletion is filed in the parent's table under the directory's
    // own name; the table of the directory's entries goes with it. (The
    // parent's table used to be dropped instead, and with it every change
    // still pending beside the directory.)
    const std::string ownTable = CommonCacheMetadataHybrid::EntryTableKey(ParseUri((dirPath + "dummy_entry").c_str()));
    cache.InsertAttributeEntry(dirPath, ParseUri(dirPath.c_str()), AttributeChange{}, ownTable, "", "");
    TouchMTime(ParentOf(uri));
  }
  queue_->Push(u, true);
  DirectoryRemoved(client, u);
  errno = saved;
  return 0;
}
