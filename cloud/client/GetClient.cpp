#include "cloud/client/GetClient.h"

#include <string>
#include <utility>

#include "cloud/client/TransportSafety.h"
#include "cloud/client/UpstreamManager.h"
#include "common/CloudLog.h"

namespace {

using PosixMode = Credentials::PosixMode;

// The location is parsed only when a client is made or its POSIX mode
// resolved; the key alone finds a client already made.
struct Lookup {
  bool alternate;
  bool hasBucket;
  CLOUDURI location;
  std::string key;
};

// A client is built for a location with a bucket: a scheme root gets its
// client key as its bucket. The lookup's own location keeps the parsed
// bucket, so a scheme root never resolves a POSIX mode.
std::shared_ptr<CloudClient> BuildVerified(CloudClientManager& manager, const Lookup& lookup) {
  CLOUDURI location = lookup.location;
  if (location.bucket.empty()) location.bucket = lookup.key;
  std::shared_ptr<CloudClient> client = manager.MakeClient(location, lookup.alternate);
  if (!client) return nullptr;
  WarnInsecureTransport(client->credentials);
  if (client->VerifyClient()) return client;
  return nullptr;
}

bool IsLocked(const CloudClientManager& manager, const Lookup& lookup) {
  return manager.lockedBuckets.count(lookup.key) != 0;
}

// A bucket's mode is resolved once; a scheme root has none.
bool ResolvesPosixMode(const Lookup& lookup, const CloudClient& client, bool skipPosix) {
  return !skipPosix && client.resolvedPosixMode.load() == 0 && lookup.hasBucket;
}

void ApplyPosixMode(CloudClientManager& manager, const Lookup& lookup, CloudClient& client,
                    bool skipPosix) {
  if (IsLocked(manager, lookup)) {
    client.SetPosixEnabled();
    return;
  }
  if (!ResolvesPosixMode(lookup, client, skipPosix)) return;
  std::string bucketUri = CLOUDURI::ComposeBucketPrefix(lookup.location);
  PosixMode stored = manager.GetStoredPosixMode(bucketUri, Credentials(client.credentials));
  PosixMode mode = client.ResolvePosixMode(bucketUri, stored);
  if (stored == PosixMode::None && mode != PosixMode::None) {
    UpstreamManager::Instance().EnqueuePosixModeSave(&CloudClientManager::StorePosixMode, manager,
                                                     bucketUri, mode);
  }
}

// The lookup under the write lock. `reloadAsked` is the cached client that
// already answered true to NeedsReload under the read lock, so it is not
// asked again (the question may restart the client's reload period).
std::shared_ptr<CloudClient> LookupLocked(CloudClientManager& manager, const Lookup& lookup,
                                          bool skipPosix, const CloudClient* reloadAsked) {
  if (manager.unreachable.IsUnreachable(lookup.key)) {
    CloudLogPrintf(LOG_TRACE, "GetClient: bucket %s is unreachable, returning nullptr",
                   lookup.key.c_str());
    return nullptr;
  }
  auto it = manager.clients.find(lookup.key);
  if (it == manager.clients.end()) {
    std::shared_ptr<CloudClient> client = BuildVerified(manager, lookup);
    if (!client) {
      manager.unreachable.MarkUnreachable(lookup.key);
      CloudLogPrintf(LOG_DEBUG,
                     "GetClient: VerifyClient failed for new client, bucket %s, returning nullptr",
                     lookup.key.c_str());
      return nullptr;
    }
    it = manager.clients.emplace(lookup.key, std::move(client)).first;
  }
  bool reload = it->second.get() == reloadAsked || it->second->NeedsReload();
  if (reload) {
    std::shared_ptr<CloudClient> replacement = BuildVerified(manager, lookup);
    manager.clients.erase(it);
    if (!replacement) {
      manager.unreachable.MarkUnreachable(lookup.key);
      CloudLogPrintf(
          LOG_DEBUG,
          "GetClient: VerifyClient failed for refreshed client, bucket %s, returning nullptr",
          lookup.key.c_str());
      return nullptr;
    }
    it = manager.clients.emplace(lookup.key, std::move(replacement)).first;
  }
  std::shared_ptr<CloudClient> client = it->second;
  ApplyPosixMode(manager, lookup, *client, skipPosix);
  return client;
}

}  // namespace

std::shared_ptr<CloudClient> GetCloudClient(CloudClientManager& manager, std::string_view uri,
                                            bool skipPosix) {
  Lookup lookup;
  lookup.alternate = manager.IsAlternateUri(uri);
  lookup.key = manager.ClientKeyOf(uri, lookup.alternate, &lookup.hasBucket);

  std::shared_ptr<CloudClient> reloadAsked;
  {
    RWLockReadGuard guard(manager.lock);
    auto it = manager.clients.find(lookup.key);
    if (it != manager.clients.end()) {
      if (it->second->NeedsReload()) {
        reloadAsked = it->second;
      } else if (!IsLocked(manager, lookup) && !ResolvesPosixMode(lookup, *it->second, skipPosix)) {
        return it->second;
      }
    }
  }
  lookup.location = manager.ParseUri(uri);
  RWLockWriteGuard guard(manager.lock);
  return LookupLocked(manager, lookup, skipPosix, reloadAsked.get());
}
