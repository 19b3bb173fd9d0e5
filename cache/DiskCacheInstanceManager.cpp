/*
 * Maps each object's URI text to one DiskCache and holds the strong reference, so lookups can hand
 * out weak pointers that expire once the entry is dropped. A drop request takes effect at once, or
 * is parked while background fetches of that URI are counted and then carried out by the last of
 * them to unregister. The registry and the fetch counts have separate mutexes, and instances are
 * built and destroyed with the registry mutex released. Identity fetchers sit in a process-wide
 * table apart from any manager, so they carry over when a manager is replaced.
 */
#include "cache/DiskCacheInstanceManager.h"

#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <new>

#include "cache/DiskCacheFlushQueue.h"
#include "cache/DiskCacheFolder.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"

namespace {

struct Fetchers {
  std::mutex mutex;
  // name -> (registration, fetcher); guarded by mutex
  std::map<std::string, std::pair<uint64_t, DiskCacheInstanceManager::IdentityFetcher>> byName;
  uint64_t lastRegistration = 0;  // guarded by mutex
};

// Lets the fork handler reach the table without going through the static's initialiser; null until
// the first use of the table.
Fetchers* g_fetchers = nullptr;

// The child's copy of a mutex a vanished thread held starts unlocked.
void FetchersInChild() {
  if (g_fetchers) new (&g_fetchers->mutex) std::mutex;
}

Fetchers& EtagFetchers() {
  // The initialiser of a local static runs once even when several threads arrive together, so the
  // fork handler is registered a single time.
  static Fetchers* fetchers = [] {
    g_fetchers = new Fetchers;  // never destroyed: exit-time instances still ask
    (void)pthread_atfork(nullptr, nullptr, FetchersInChild);
    return g_fetchers;
  }();
  return *fetchers;
}

std::string SchemeOf(const std::string& uri) {
  size_t colon = uri.find("://");
  return colon == std::string::npos ? "" : uri.substr(0, colon);
}

}  // namespace

DiskCacheInstanceManager::DiskCacheInstanceManager(const std::string& folder) {
  if (!folder.empty()) {
    std::string problem = DiskCacheFolderProblem(folder);
    if (problem.empty()) {
      // Stored after the check has passed: an empty folder_ is the one sign of "off" that the
      // other methods test.
      folder_ = folder;
    } else {
      CloudLogPrintf(LOG_WARNING, "Disk cache: the folder %s is %s, the disk cache stays off", folder.c_str(),
                     problem.c_str());
    }
  }
  if (folder_.empty())
    CloudLogPrintf(LOG_DEBUG, "Disk cache: disabled");
  else
    CloudLogPrintf(LOG_DEBUG, "Disk cache: enabled. Cache location: %s", folder_.c_str());
}

DiskCacheInstanceManager::~DiskCacheInstanceManager() {
  DiskCache::FlushAllRecords();
  // Swapped out under the mutex and cleared without it, so the instances' destructors do not run
  // inside the registry lock. An instance that a caller still holds strongly survives the clear.
  std::map<std::string, std::shared_ptr<DiskCache>> registry;
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    registry.swap(registry_);
  }
  registry.clear();  // instances nobody else holds write their records here
  DiskCache::FlushAllRecords();
}

bool DiskCacheInstanceManager::IsCacheFolderUsable() {
  if (folder_.empty()) return false;
  // The whole check ran at construction, and each instance checks the
  // folder again on its own descriptor; here only that it is (still) there.
  struct stat st;
  // A symbolic link at the path is not followed and so does not count as a directory.
  if (real_fstatat(AT_FDCWD, folder_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return true;
  // A folder deleted while the process runs is made again, private to the user. mkdir makes no
  // parents, so a missing parent leaves the answer false.
  if (errno == ENOENT && real_mkdir(folder_.c_str(), 0700) == 0) return true;
  CloudLogPrintf(LOG_DEBUG, "Disk cache manager: unable to access %s", folder_.c_str());
  return false;
}

std::weak_ptr<DiskCache> DiskCacheInstanceManager::GetInstance(const RemoteObjectInfo& info, bool isDirectory) {
  if (!IsCacheFolderUsable()) return {};
  std::string uri = info.UriText();
  {
    std::lock_guard<std::recursive_mutex> lock(registryMutex_);
    std::weak_ptr<DiskCache> live = FindLiveInstance(uri);
    if (!live.expired()) return live;
  }
  // Built without the mutex, so lookups of other objects do not wait for it. Two threads may both
  // get here for one URI; the second look below lets the first to register win. The loser's
  // instance is destroyed on return, after the lock, because it was declared before it.
  auto made = std::make_shared<DiskCache>(folder_, info, isDirectory);
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  std::weak_ptr<DiskCache> live = FindLiveInstance(uri);
  if (!live.expired()) return live;
  registry_[uri] = made;
  CloudLogPrintf(LOG_TRACE, "returning live disk cache instance for %s (new instance): %p", uri.c_str(),
                 static_cast<void*>(made.get()));
  return made;
}

std::weak_ptr<DiskCache> DiskCacheInstanceManager::FindLiveInstance(const std::string& uri) {
  // GetInstance calls this with the mutex already held, which works because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  auto it = registry_.find(uri);
  if (it == registry_.end()) return {};
  return it->second;
}

void DiskCacheInstanceManager::UntrackInstance(const std::string& uri) {
  {
    // The test and the deferral in one hold: a fetch that ends in between
    // would otherwise never perform the invalidation.
    std::lock_guard<std::mutex> lock(fetchMutex_);
    if (backgroundFetches_.count(uri)) {
      // A set, so several requests during one fetch end in a single drop.
      deferredInvalidations_.insert(uri);
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Deferring invalidation of %s due to active background fetch", uri.c_str());
      return;
    }
  }
  Drop(uri, "[DC|InstanceManager] Untracking/destroying disk cache instance for %s");
}

void DiskCacheInstanceManager::Drop(const std::string& uri, const char* message) {
  std::shared_ptr<DiskCache> dropped;  // destroyed (its records written) after the mutex is released
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  auto it = registry_.find(uri);
  if (it == registry_.end()) return;
  CloudLogPrintf(LOG_DEBUG, message, uri.c_str());
  dropped = std::move(it->second);
  registry_.erase(it);
}

// Asks the freshest source first: the live instance, then a record still waiting in the flush
// queue, then the store. Reading the store before the queue could return a state that a waiting
// record is about to replace. No instance is made just to answer.
uint32_t DiskCacheInstanceManager::GetCachedState(const std::string& uri) {
  if (!IsCacheFolderUsable()) return kDcInvalid;
  std::shared_ptr<DiskCache> live = FindLiveInstance(uri).lock();
  if (live && live->IsValid()) return live->GetCachedState();
  SpKey128 key = DiskCacheRegionsKey(uri);
  DiskCacheRegionsSnapshot queued;
  if (DiskCacheFlushQueue* queue = DiskCacheFlushQueue::Inst(); queue && queue->FindState(key, &queued))
    return queued.state;
  std::optional<DiskCacheRegionsSnapshot> stored = DiskCache::ReadRegionsRecord(key);
  return stored ? stored->state : kDcNotCached;
}

std::vector<std::shared_ptr<DiskCache>> DiskCacheInstanceManager::LiveInstances() {
  std::lock_guard<std::recursive_mutex> lock(registryMutex_);
  std::vector<std::shared_ptr<DiskCache>> out;
  out.reserve(registry_.size());
  // Strong references are copied, so the caller can walk the list without the mutex while entries
  // are being dropped.
  for (const auto& [uri, instance] : registry_) out.push_back(instance);
  return out;
}

void DiskCacheInstanceManager::RegisterBackgroundFetch(const std::string& uri) {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  ++backgroundFetches_[uri];
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Registered background fetch for %s", uri.c_str());
}

void DiskCacheInstanceManager::UnregisterBackgroundFetch(const std::string& uri) {
  {
    std::lock_guard<std::mutex> lock(fetchMutex_);
    auto it = backgroundFetches_.find(uri);
    // With two fetches running the count goes from 2 to 1 and the parked drop stays parked; the
    // second end takes it to 0 and goes on.
    if (it != backgroundFetches_.end() && --it->second > 0) return;  // another fetch still writes into it
    // UntrackInstance tests for the presence of an entry, not its count, so an entry left at 0
    // would defer every later drop.
    if (it != backgroundFetches_.end()) backgroundFetches_.erase(it);
    if (!deferredInvalidations_.erase(uri)) {
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Unregistered background fetch for %s", uri.c_str());
      return;
    }
  }
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Unregistered background fetch and will perform deferred invalidation for %s",
                 uri.c_str());
  Drop(uri, "[Pinning] Performing deferred invalidation for %s");
}

bool DiskCacheInstanceManager::HasBackgroundFetch(const std::string& uri) {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  return backgroundFetches_.count(uri) != 0;
}

uint64_t DiskCacheInstanceManager::RegisterEtagFetcher(const std::string& scheme, IdentityFetcher fetcher) {
  Fetchers& f = EtagFetchers();
  std::lock_guard<std::mutex> lock(f.mutex);
  // Numbers start at 1 and go up across all schemes, so two registrations of one scheme can be
  // told apart.
  f.byName[scheme + "_DB"] = {++f.lastRegistration, std::move(fetcher)};
  return f.lastRegistration;
}

void DiskCacheInstanceManager::UnregisterEtagFetcher(const std::string& scheme, uint64_t registration) {
  Fetchers& f = EtagFetchers();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.byName.find(scheme + "_DB");
  // If one owner registered "s3" as 1 and another then replaced it as 2, the first owner's late
  // call with 1 leaves the newer fetcher in place.
  if (it != f.byName.end() && it->second.first == registration) f.byName.erase(it);
}

void DiskCacheInstanceManager::ClearEtagFetchers() {
  Fetchers& f = EtagFetchers();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.byName.clear();
}

DiskCacheIdentity DiskCacheInstanceManager::GetEtagForRemoteObject(const std::string& uri) {
  auto start = std::chrono::steady_clock::now();
  std::string scheme = SchemeOf(uri);
  IdentityFetcher fetcher;
  {
    Fetchers& f = EtagFetchers();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.byName.find(scheme + "_DB");
    // Copied out so that the fetch runs without the table's mutex: a slow one does not hold up
    // other schemes, and a fetcher may itself register or unregister. One that is unregistered
    // meanwhile still finishes this call.
    if (it != f.byName.end()) fetcher = it->second.second;
  }
  DiskCacheIdentity etag;
  if (fetcher)
    etag = fetcher(uri);
  else
    CloudLogPrintf(LOG_WARNING, "failed fetching etag for uri %s from remoteFS (not implemented for provider \"%s\")",
                   uri.c_str(), scheme.c_str());
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  CloudLogPrintf(LOG_TRACE, "[DiskCacheInstanceManager::GetEtagForRemoteObject] fetching etag for %s took %.2fms",
                 uri.c_str(), ms);
  return etag;
}
