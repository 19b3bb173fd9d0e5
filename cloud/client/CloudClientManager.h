// CloudClientManager: the per-cloud singleton that turns URI texts into
// CLOUDURI values and creates, verifies, caches and refreshes the clients
// of its buckets (GetClient.h). It remembers unreachable buckets, keeps the
// set of locked buckets, and stores per-bucket POSIX modes through the
// metadata cache. The per-cloud managers derive from it and are created on
// first use under GetCloudGlobalMutex().
//
// `lock` guards `clients`, `unreachable`, `lockedBuckets` and the cached
// clients' POSIX switches. Lock order: `lock`, then the cloud mutex or the
// upload manager's pool mutex. Any thread may call every operation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "cloud/client/CloudClient.h"
#include "common/CloudUri.h"
#include "cloud/client/UnreachableBucketCache.h"
#include "common/RWLock.h"

// The client key of a scheme root, and what an alternate scheme puts in
// front of a key.
inline constexpr std::string_view kDefaultClientKey = "__DEFAULT&^$\xC2\xA3$_";
inline constexpr std::string_view kAlternateKeyPrefix = "alt_";

// What components that only parse locations hold a manager by.
class IParseUri {
 public:
  [[nodiscard]] virtual CLOUDURI ParseUri(std::string_view text) = 0;
  virtual ~IParseUri() = default;
};

class CloudClientManager : public IParseUri {
 public:
  using PosixMode = Credentials::PosixMode;

  CloudClientManager();
  CloudClientManager(const CloudClientManager&) = delete;
  CloudClientManager& operator=(const CloudClientManager&) = delete;
  // The background worker must have been stopped before.
  ~CloudClientManager() override;

  [[nodiscard]] virtual std::string_view SchemeName() const = 0;
  // Azure's cancellation token; empty for the other clouds.
  [[nodiscard]] virtual std::shared_ptr<void> GetCancellationToken() { return {}; }
  // The generic parse (common/CloudUri.h) with this manager's scheme.
  [[nodiscard]] CLOUDURI ParseUri(std::string_view text) override;
  [[nodiscard]] virtual bool IsAlternateUri(std::string_view text) const = 0;
  // The mode stored for the bucket by an earlier process; None when none
  // is. Unset here, so a manager that keeps this body never asks the tags.
  [[nodiscard]] virtual PosixMode GetStoredPosixMode(const std::string& bucketUri,
                                                     const Credentials& credentials);
  virtual void StorePosixMode(const std::string& bucketUri, PosixMode mode) {}
  // The bucket, or kDefaultClientKey for a scheme root, with "alt_" in
  // front for an alternate scheme.
  [[nodiscard]] virtual std::string ClientKey(const CLOUDURI& location, bool alternate) const;
  // ClientKey of the text's location, *hasBucket whether it names a
  // bucket. Here through ParseUri; a manager whose keys need less than a
  // whole parse answers from the text (a client is looked up on every
  // call on a path).
  [[nodiscard]] virtual std::string ClientKeyOf(std::string_view text, bool alternate, bool* hasBucket);
  // A new, not yet verified client of this manager's cloud for a location
  // whose bucket is not empty; it reads its configuration as it is built.
  // Called under `lock`.
  [[nodiscard]] virtual std::shared_ptr<CloudClient> MakeClient(const CLOUDURI& location,
                                                                bool alternate) = 0;

  [[nodiscard]] bool IsShuttingDown() const { return shuttingDown.load(); }
  // Locks runMutex and answers true unless the manager is shutting down.
  [[nodiscard]] bool LockIfRunning();
  void Unlock() { runMutex.unlock(); }
  // The shut-down step of a cloud file system: when running, marks the
  // manager shutting down and stops its background worker.
  void Shutdown();
  void StopBackgroundThread();
  void SetBackgroundThread(std::unique_ptr<std::thread> thread);

  // A path lock on a bucket keeps its client in POSIX mode Enabled;
  // unlocking switches the cached client to Disabled.
  void LockBucket(std::string_view path);
  // Forgets the cached client of the path's bucket and its unreachable
  // mark, so the next lookup builds a new one. True when a client was
  // cached. Takes `lock` for writing.
  bool DropClient(const std::string& path);
  void UnlockBucket(std::string_view path);

  std::unordered_map<std::string, std::shared_ptr<CloudClient>> clients;
  UnreachableBucketCache unreachable;
  std::unique_ptr<std::thread> backgroundThread;
  std::atomic<bool> keepRunning{true};
  std::mutex runMutex;  // held while the manager shuts down
  RWLock lock;
  std::atomic<bool> shuttingDown{false};
  bool waitForLister = false;  // let the worker finish before it is asked to stop
  std::set<std::string> lockedBuckets;

 private:
  void SetBucketLocked(std::string_view path, bool locked);
};
