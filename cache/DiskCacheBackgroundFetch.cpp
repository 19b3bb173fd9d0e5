// The disk cache's side of pinning: an instance hands the fetch of its
// whole object to the fetch manager, and the completion sets its final
// state and undoes the registrations.
#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"

// Asks by URI, so a fetch started through another instance of the same object counts too.
bool DiskCache::HasBackgroundFetch() {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  return fetches && fetches->IsFetching(uri_);
}

// The cached state is not changed here; that is left to the completion set up in
// FetchInBackground.
void DiskCache::CancelBackgroundFetch() {
  std::lock_guard<std::mutex> lock(fetchMutex_);
  CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling background fetch for %s", uri_.c_str());
  if (DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst()) fetches->CancelFetch(uri_);
}

void DiskCache::StartBackgroundFetch(std::unique_ptr<DiskCachePinFile> file, uint32_t targetState) {
  // Held across the check, the cancel and the start, so two callers on this instance cannot both
  // start a fetch. FetchInBackground takes lock_ while this is held, so never call this with lock_
  // held.
  std::lock_guard<std::mutex> lock(fetchMutex_);
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  if (fetches && fetches->IsFetching(uri_)) {
    CloudLogPrintf(LOG_DEBUG, "[Pinning] Cancelling existing background fetch for new one: %s", uri_.c_str());
    fetches->CancelFetch(uri_);
  }
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  if (!instances) {
    if (file) file->Close();
    return;
  }
  instances->FetchInBackground(uri_, std::move(file), targetState, {});
}

std::shared_ptr<DiskCache> DiskCacheInstanceManager::InstanceForPath(const std::string& path, uint64_t size,
                                                                     bool isDirectory) {
  static const std::string kScheme = "s3://";
  if (path.compare(0, kScheme.size(), kScheme) != 0) return nullptr;
  std::string rest = path.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return nullptr;
  std::string text = path;
  RemoteObjectInfo info;
  info.uri = ParseS3Uri(text);
  info.size = size;
  info.name = "placeholder";
  return GetInstance(info, isDirectory).lock();
}

void DiskCacheInstanceManager::FetchInBackground(const std::string& uri, std::unique_ptr<DiskCachePinFile> file,
                                                 uint32_t targetState, std::function<void(bool)> callback) {
  std::shared_ptr<DiskCache> cache = InstanceForPath(uri, 0, false);
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  if (!cache || !fetches) {
    CloudLogPrintf(LOG_WARNING, "[Pinning] Could not get DiskCache instance for background fetch: %s", uri.c_str());
    if (file) file->Close();
    return;
  }
  // The registrations and the in-progress state come before the fetch starts; otherwise a quick
  // completion could undo them before they were made.
  RegisterBackgroundFetch(uri);
  cache->SetCachedState(kDcInProgress);
  if (targetState == kDcPinned) fetches->AddPinningInProgress(uri);
  const uint64_t generation = cache->NextFetchGeneration();
  // The captured pointer keeps the instance alive until the completion is gone, even if everyone
  // else drops it.
  auto done = [this, cache, callback = std::move(callback), uri, targetState, generation](bool completed) {
    if (CloudLogIsEnabled(LOG_DEBUG))
      CloudLogPrintf(LOG_DEBUG, "[Pinning] Background fetch callback called, completed: %s",
                     completed ? "true" : "false");
    // A newer fetch of the same object (a pin right after a cancel) owns
    // the state, the registration and the list entry now.
    if (cache->FetchGeneration() != generation) return;
    // A fetch that did not complete falls back to not cached when the pin came from a parent, and
    // to unpinned otherwise.
    uint32_t state = completed ? targetState : targetState == kDcParentPinned ? kDcNotCached : kDcUnpinned;
    cache->SetCachedState(state);
    if (callback) callback(completed);
    UnregisterBackgroundFetch(uri);
    // Mirrors the condition under which the entry was added.
    if (targetState == kDcPinned)
      if (DiskCacheFetchManager* manager = DiskCacheFetchManager::Inst()) manager->RemovePinningInProgress(uri);
  };
  fetches->FetchFileInBackground(uri, std::move(file), cache, std::move(done));
}
