// Directories on S3: mkdir and rmdir. A directory exists in the bucket as
// its directory object (the key ending in "/"), or, on buckets with
// "directory-marker", as the "D/d" marker in its hidden folder; buckets
// with "ignore-empty-prefixes" also keep a "+" marker (live) or "-" marker
// (removed) in the parent's hidden folder.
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
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3DeletedObjectsQueue.h"
#include "cloud/s3/fs/S3NameLookup.h"
#include "common/CloudLog.h"
#include "consolidation/MarkerConsolidation.h"
#include "metacache/S3CachedMetadata.h"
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

std::string MarkerText(const CLOUDURI& marker) { return marker.prefix + " + " + marker.name; }

// One creation of mkdir, run on "gen_pool" (or here when the pool no
// longer takes work). Whatever its outcome, the create-requested mark of
// the directory and of its marked ancestors goes. mkdir has long returned
// 0, so a failed creation is logged with the path and lets the directory's
// record expire: the next lookup asks the bucket instead of showing a
// directory that is not there.
void QueueCreation(CommonCacheMetadataMap* map, std::function<int()> create, const std::string& dirPath) {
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

}  // namespace

void S3ClientFS::WaitForCreate(const std::string& directory) {
  CommonCacheMetadataMap* map = MetadataMap();
  if (!map->IsCreateRequestedByLiveProcess(directory)) return;
  CloudLogPrintf(LOG_TRACE, "Waiting for create to complete %s", directory.c_str());
  while (map->IsCreateRequestedByLiveProcess(directory)) usleep(kCreatePollUs);
  CloudLogPrintf(LOG_TRACE, "Create completed %s", directory.c_str());
}

bool NamesABucket(const CLOUDURI& uri) { return !uri.bucket.empty() && uri.bucket != "." && uri.bucket != "/"; }

std::shared_ptr<S3Client> S3ClientFS::ClientToChange(const std::string& uri, bool refused) {
  if (refused) {
    errno = EPERM;
    return nullptr;
  }
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) errno = EINVAL;
  return client;
}

int S3ClientFS::mkdir(const char* path, mode_t mode) {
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
  std::shared_ptr<S3Client> client = ClientToChange(uri, u.bucket.empty() || u.prefix.empty() || u.prefix == "/");
  if (!client) return -1;
  // Queued directories are not grouped by bucket: look through them all.
  queue_->Cancel(u, true, false);
  WaitForCreate(ParentOf(uri) + "/");

  S3CachedMetadata& cache = Cache();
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
  const Credentials settings = client->credentials;
  std::vector<std::string> madeOnTheWay;
  if (cache.map.PosixAppliesForMode(settings.posix_mode)) madeOnTheWay = FoldersMissingAbove(uri);
  (void)cache.InsertCreatedDirectory(uri);

  CommonCacheMetadataMap* map = &cache.map;
  if (settings.directory_markers) {
    const CLOUDURI marker = S3DirectoryObject(u, true);
    QueueCreation(map, [client, marker] { return S3ClientFileOps::CreateEmptyFile(client, marker, true, false); },
                  dirPath);
  } else {
    CLOUDURI positive, negative;
    if (client->InvalidDirDetectionEnabled() &&
        consolidation::BuildMarkerPair(u, positive, negative, settings.split_at) == 0) {
      CloudLogPrintf(LOG_DEBUG, "Deleting negative dirmarker: %s", MarkerText(negative).c_str());
      (void)S3ClientFileOps::Rm(client, negative, S3ClientFileOps::kLongRetry);
      CloudLogPrintf(LOG_DEBUG, "Creating positive dirmarker: %s", MarkerText(positive).c_str());
      QueueCreation(map, [client, positive] { return S3ClientFileOps::CreateEmptyFile(client, positive, true, false); },
                    dirPath);
    }
    QueueCreation(map, [client, u] { return S3ClientFileOps::Mkdir(client, u, true); }, dirPath);
  }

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

int S3ClientFS::rmdir(const char* path) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  const CLOUDURI u = ParseUri(uri.c_str());
  if (!CheckPathLimits(u)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // A bucket root is no directory to remove: its job would clear the
  // bucket's own hidden folder.
  std::shared_ptr<S3Client> client = ClientToChange(uri, !NamesABucket(u) || IsBucketRoot(u));
  if (!client) return -1;
  S3CachedMetadata& cache = Cache();
  char kind = CloudList::kDirectory;
  if (cache.GetObjectType(uri, client, &kind) == 0 && kind != CloudList::kDirectory) {
    errno = ENOTDIR;
    return -1;
  }
  errno = saved;

  // A removal must not interleave with a pass of the attribute worker.
  std::unique_lock<std::mutex> workerLock;
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (worker_) workerLock = std::unique_lock<std::mutex>(worker_->mutex);
  }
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

  CLOUDURI positive, negative;
  if (client->InvalidDirDetectionEnabled() &&
      consolidation::BuildMarkerPair(u, positive, negative, client->credentials.split_at) == 0) {
    CloudLogPrintf(LOG_TRACE, "Deleting positive dirmarker: %s", MarkerText(positive).c_str());
    (void)S3ClientFileOps::Rm(client, positive, S3ClientFileOps::kLongRetry);
    CloudLogPrintf(LOG_TRACE, "Creating negative dirmarker: %s", MarkerText(negative).c_str());
    if (S3ClientFileOps::CreateEmptyFile(client, negative, true, false) != 0)
      CloudLogPrintf(LOG_DEBUG, "Creation of negative dirmarker %s failed!", MarkerText(negative).c_str());
  }
  errno = saved;
  return 0;
}
