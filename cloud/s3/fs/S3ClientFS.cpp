#include "cloud/s3/fs/S3ClientFS.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>

#include "cache/DiskCacheInstanceManager.h"
#include "clientfs/CloudBackEnds.h"
#include "cloud/client/GetClient.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3DeletedObjectsQueue.h"
#include "cloud/s3/fs/S3DiskCachePins.h"
#include "cloud/s3/fs/S3UploadResume.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ProcessUmask.h"
#include "common/RuntimeSettings.h"
#include "metacache/DirectoryUsageTracker.h"
#include "metacache/S3CachedMetadata.h"
#include "upload/WriteCache.h"

// The manager keeps each bucket's POSIX mode in this file system's cache.
class S3CachePosixModes final : public PosixModeStore {
 public:
  explicit S3CachePosixModes(S3ClientFS* fs) : fs_(fs) {}
  Credentials::PosixMode GetPosixModeForBucket(const std::string& bucketUri, int64_t maxAgeMs) override {
    return fs_->MetadataMap()->GetPosixModeForBucket(bucketUri, maxAgeMs);
  }
  void SetPosixModeForBucket(const std::string& bucketUri, Credentials::PosixMode mode) override {
    (void)fs_->MetadataMap()->SetPosixModeForBucket(bucketUri, mode);
  }

 private:
  S3ClientFS* fs_;
};

namespace {

// Joins the worker's thread after asking it to stop; a holder without a
// thread is left for the caller to drop.
void StopWorker(RemoteClientFS::AttributeCacheThreadStruct& worker) {
  if (!worker.thread || !worker.thread->joinable()) return;
  {
    std::lock_guard<std::mutex> lock(worker.mutex);
    worker.stop = true;
  }
  worker.wake.notify_all();
  worker.thread->join();
}

// A resumed upload still running is the copy of someone's data; past the
// wait it stays claimed by this process, and the next one takes it over.
void WaitForResumedUploads() {
  if (!WaitForS3UploadResume(std::chrono::minutes(2)))
    CloudLogPrintf(LOG_WARNING, "%s", "The resumed uploads did not finish before exit; the next process goes on");
}

}  // namespace

bool IsBucketRoot(const CLOUDURI& uri) {
  return (uri.prefix.empty() || uri.prefix == "/") && uri.name.empty();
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

S3ClientFS::S3ClientFS(S3CachedMetadata* cache)
    : cache_(cache),
      posixModes_(std::make_unique<S3CachePosixModes>(this)),
      queue_(std::make_unique<S3DeletedObjectsQueue>(this)) {
  if (GetEnv("__TAVO_DELETE_CACHE__")) {
    CloudLogPrintf(LOG_DEBUG, "%s", "Deleting cache due to finding \"__TAVO_DELETE_CACHE__\" in environment");
    if (MetadataMap()->ClearCacheByScope(kClearWholeStore, "", false, 1) < 0)
      CloudLogPrintf(LOG_ERROR, "S3ClientFS::S3ClientFS() - failed to clear cache");
  }
  // The disk cache files an object under its version tag, asked of the
  // server when an instance starts: a stored one may be up to its validity
  // period old, and cached bytes of a rewritten object must never serve.
  etagFetcher_ = DiskCacheInstanceManager::RegisterEtagFetcher("s3", [this](const std::string& uri) {
    DiskCacheIdentity identity;
    identity.tag = VersionTagOf(uri.c_str(), true, &identity.etag).text;
    return identity;
  });
  AttachS3PinSource(this);
}

S3ClientFS::~S3ClientFS() {
  DiskCacheInstanceManager::UnregisterEtagFetcher("s3", etagFetcher_);
  DetachS3PinSource(this);
  // The manager outlives this object: it must not keep asking a cache
  // through it.
  if (attached_.load()) {
    S3ClientManager& manager = S3ClientManager::Inst();
    if (manager.metadataCache == posixModes_.get()) manager.metadataCache = nullptr;
    // A mode save queued before may still be running through posixModes_.
    UpstreamManager::WaitForPosixModeSaves(manager);
  }
  queue_.reset();
  if (worker_) StopWorker(*worker_);
  WaitForResumedUploads();
  worker_.reset();
}

S3CachedMetadata& S3ClientFS::Cache() {
  S3CachedMetadata* cache = cache_.load(std::memory_order_acquire);
  if (!cache) {
    cache = &S3MetadataCache();
    cache_.store(cache, std::memory_order_release);
  }
  return *cache;
}

CommonCacheMetadataMap* S3ClientFS::MetadataMap() { return &Cache().map; }

S3ClientManager& S3ClientFS::Manager() {
  S3ClientManager& manager = S3ClientManager::Inst();
  // Attached on first use rather than at start-up: a process that never
  // touches S3 builds neither the manager nor the cache.
  if (!attached_.exchange(true)) manager.metadataCache = posixModes_.get();
  return manager;
}

std::shared_ptr<S3Client> S3ClientFS::ClientFor(const std::string& uri, bool skipPosix) {
  return GetClient<S3Client>(Manager(), uri, skipPosix);
}

CLOUDURI S3ClientFS::ParseUri(const char* path) {
  std::string text = ToUriString(path);
  return ParseS3Uri(text);
}

bool S3ClientFS::ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location) {
  *uri = ToUriString(path);
  *location = ParseUri(uri->c_str());
  if (CheckPathLimits(*location)) return true;
  errno = ENAMETOOLONG;
  return false;
}

int S3ClientFS::BucketComponentCount(const char* path) {
  std::string text = ToUriString(path);
  return S3BucketComponentCount(text.c_str());
}

int S3ClientFS::pathLock(const std::string& path, bool lock) {
  if (lock)
    Manager().LockBucket(path);
  else
    Manager().UnlockBucket(path);
  return 0;
}

void S3ClientFS::AttachToManager() { StartAttributeWorker(Credentials()); }

void S3ClientFS::OnForkChild() {
  // The parent's manager, upload engine, worker and queue belong to threads
  // that do not exist here: abandoned, never destroyed.
  S3ClientManagerDropInChild();
  WriteCache::Forget();
  (void)worker_.release();
  runningWorker_.store(nullptr);
  (void)queue_.release();
  queue_ = std::make_unique<S3DeletedObjectsQueue>(this);
  if (S3CachedMetadata* cache = cache_.load()) cache->ReplaceTrackerInChild();
  attached_.store(false);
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
  {
    std::lock_guard<std::mutex> lock(workerMutex_);
    if (worker_ && worker_->thread) {
      StopWorker(*worker_);
      runningWorker_.store(nullptr);
      worker_.reset();
    }
  }
  if (attached_.load()) UpstreamManager::Instance().GeneralPool().WaitIdle();
  // The pass finishing earlier processes' uploads uses the shared store,
  // which closes once the file systems are shut down at exit: left running,
  // its next access would fail and print a note into the program's
  // standard error.
  WaitForResumedUploads();
  if (S3CachedMetadata* cache = cache_.load()) cache->ShutdownTracker();
  S3ClientManagerShutdown(destroy);
  if (destroy) attached_.store(false);
}

bool S3ClientFS::PosixEnabledFor(const Credentials& credentials) {
  return MetadataMap()->PosixAppliesForMode(credentials.posix_mode);
}

bool S3ClientFS::AttributeWorkerStarted() {
  std::lock_guard<std::mutex> lock(workerMutex_);
  return worker_ != nullptr;
}

void S3ClientFS::TouchMTime(const std::string& path) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  NFSSetAttrib change;
  change.mtimeSeconds = ms / 1000;
  change.mtimeNanoseconds = static_cast<uint32_t>((ms % 1000) * 1000000);
  (void)setAttr(path.c_str(), change);
}

void S3ClientFS::TouchParentMTime(const std::string& path) {
  if (path.size() < 2) return;
  size_t slash = path.rfind('/', path.size() - 2);
  if (slash == std::string::npos) return;
  TouchMTime(path.substr(0, slash));
}

std::vector<std::string> S3ClientFS::FoldersMissingAbove(const std::string& uri) {
  const int saved = errno;
  std::vector<std::string> missing;
  for (std::string folder = uri;;) {
    if (folder.size() < 2) break;
    const size_t slash = folder.rfind('/', folder.size() - 2);
    if (slash == std::string::npos) break;
    folder.resize(slash);
    std::string text;
    CLOUDURI cu;
    if (!ParseWithinLimits(folder.c_str(), &text, &cu) || IsBucketRoot(cu) || cu.bucket.empty()) break;
    struct stat st;
    // Only a folder known to be absent was made on the way; a lookup that
    // failed tells nothing, and changes nothing.
    if (StatParsed(text, cu, &st, nullptr, errno, nullptr) == 0 || errno != ENOENT) break;
    missing.push_back(folder);
  }
  errno = saved;
  return missing;
}

void S3ClientFS::SetMadeOnTheWay(const std::vector<std::string>& folders) {
  NFSSetAttrib change;
  change.mode = static_cast<int32_t>(0777 & ~CurrentUmask());
  change.uid = static_cast<int32_t>(geteuid());
  change.gid = static_cast<int32_t>(getegid());
  for (const std::string& folder : folders) (void)setAttr(folder.c_str(), change);
}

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
