// DiskCacheInstanceManager: the process's registry of live disk-cache
// instances, one per object URI text. The registry holds the strong
// reference and hands out weak ones, so an instance lives until it is
// untracked (or the manager goes) and every caller after it sees it
// expire. Also the map of identity fetchers, one per scheme, that tell an
// object's version tag (its identity in the cache), and the set of
// background fetches whose untracking waits for their end.
//
// One process-wide manager (DiskCacheGlobals.h); any thread. Lock order:
// the registry mutex before any instance lock; the fetch mutex is never
// held with the registry mutex.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cache/DiskCache.h"
#include "read/RemoteObjectInfo.h"

class DiskCacheInstanceManager {
 public:
  // What the object the URI text names is now; an empty tag when unknown.
  using IdentityFetcher = std::function<DiskCacheIdentity(const std::string& uri)>;

  // folder: TAVO_DISK_CACHE; empty, or a folder that is not safe to use
  // (relative, a file, shared, on a network file system), leaves the disk
  // cache off, the latter with a WARNING.
  explicit DiskCacheInstanceManager(const std::string& folder);
  ~DiskCacheInstanceManager();

  // The process's manager; null before the globals exist and after teardown.
  [[nodiscard]] static DiskCacheInstanceManager* Inst();

  [[nodiscard]] bool Enabled() const { return !folder_.empty(); }
  [[nodiscard]] const std::string& Folder() const { return folder_; }
  [[nodiscard]] bool IsCacheFolderUsable();
  // The object's live instance, made and registered when there is none;
  // empty while the disk cache is off.
  [[nodiscard]] std::weak_ptr<DiskCache> GetInstance(const RemoteObjectInfo& info, bool isDirectory);
  [[nodiscard]] std::weak_ptr<DiskCache> FindLiveInstance(const std::string& uri);
  // Drops the registry's reference, or defers that while a background
  // fetch of the object runs.
  void UntrackInstance(const std::string& uri);
  [[nodiscard]] uint32_t GetCachedState(const std::string& uri);

  // The live instance of an s3:// path ("s3://bucket/key", a directory's
  // ending with "/"), made when there is none; null for other schemes
  // (pinning is S3-only) or while the disk cache is off.
  [[nodiscard]] std::shared_ptr<DiskCache> InstanceForPath(const std::string& path, uint64_t size, bool isDirectory);
  // Hands the object's fetch to the fetch manager (uri: an instance's URI
  // text): the instance is "in progress" until the fetch ends, then in
  // targetState when it completed, else 0 (for 6) or 2.
  void FetchInBackground(const std::string& uri, std::unique_ptr<DiskCachePinFile> file, uint32_t targetState,
                         std::function<void(bool)> callback);

  // A copy of the registry, in URI order (the usage monitor's view).
  [[nodiscard]] std::vector<std::shared_ptr<DiskCache>> LiveInstances();

  void RegisterBackgroundFetch(const std::string& uri);
  void UnregisterBackgroundFetch(const std::string& uri);
  [[nodiscard]] bool HasBackgroundFetch(const std::string& uri);

  // The fetcher of scheme ("s3") is filed as scheme + "_DB", replacing an
  // earlier one; it outlives every manager (a fork child's new manager
  // finds it too). The answer names this registration for Unregister,
  // which removes the fetcher only while it is still the one filed.
  static uint64_t RegisterEtagFetcher(const std::string& scheme, IdentityFetcher fetcher);
  static void UnregisterEtagFetcher(const std::string& scheme, uint64_t registration);
  static void ClearEtagFetchers();
  [[nodiscard]] DiskCacheIdentity GetEtagForRemoteObject(const std::string& uri);

 private:
  // Erases the registry's reference, logging message (one %s: the URI).
  void Drop(const std::string& uri, const char* message);

  std::string folder_;
  std::recursive_mutex registryMutex_;
  std::map<std::string, std::shared_ptr<DiskCache>> registry_;  // guarded by registryMutex_
  std::mutex fetchMutex_;
  // Fetches running per object: a pin set again right after an unpin
  // starts a second fetch before the cancelled one has ended.
  std::map<std::string, int> backgroundFetches_;  // guarded by fetchMutex_
  std::set<std::string> deferredInvalidations_;  // guarded by fetchMutex_
};
