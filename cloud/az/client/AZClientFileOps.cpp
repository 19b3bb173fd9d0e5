/*
 * Sends single-blob requests to a container and reduces their outcome to small codes or flags. An
 * operation obtains the protocol client of its container before it sends anything, and builds the
 * blob name from the location's prefix and name. Single deletions, empty uploads and existence
 * checks run under a named loop of one-attempt steps; copies, metadata writes and the
 * hidden-folder sweep use the protocol client's own settings. A move is a finished copy followed
 * by the removal of the source.
 */
#include "cloud/az/client/AZClientFileOps.h"

#include <cerrno>

#include "cloud/az/client/AZClientManager.h"
#include "cloud/client/GetClient.h"
#include "cloud/client/NamedRetry.h"
#include "common/CloudLog.h"
#include "cloud/client/BucketStore.h"

namespace az = tavo::az;

namespace {

constexpr int kDelayMs = 10;
constexpr int kMaxDelayMs = 1000;

int Attempts(bool hard) { return hard ? 64 : 1; }

// The named loop is the only one: the layer makes one attempt per step.
az::CallOptions Once() {
  az::CallOptions options;
  // With the layer's own retries left on, each of the 64 steps of a hard loop could turn into
  // several requests.
  options.retry = &az::NoRetry::Instance();
  return options;
}

bool IsTrue(bool ok) { return ok; }

// Whether the blob is gone after the attempts; a missing blob counts as
// gone unless the caller expects it to appear (retry hard), when a later
// attempt may find it.
int RemoveBlob(const char* policy, const char* what, const std::shared_ptr<AZClient>& client,
               const std::string& key, uint32_t flags) {
  auto blob = client ? client->GetContainer(false) : nullptr;
  if (!blob) return -1;
  const bool hard = (flags & AZClientFileOps::kRetryHard) != 0;
  // Holds the outcome of the last attempt only: an error sets it and a later answer clears it.
  // This separates a loop that ran out waiting for the blob from one that ended on an error.
  bool failed = false;
  const bool done = RunNamedRetry(
      policy, Attempts(hard), kDelayMs, kMaxDelayMs,
      [&] {
        auto deleted = blob->DeleteBlob(client->container, key, Once());
        if (!deleted.ok()) {
          CloudLogPrintf(LOG_ERROR, "%s: %s", what, deleted.error().Describe().c_str());
          failed = true;
          return false;
        }
        failed = false;
        return deleted.value().existed || !hard;
      },
      IsTrue);
  // A hard removal answered "no such blob" 64 times ends with done and failed both false, which
  // gives 0; if the 64th attempt is an error, failed is true and the result is -1.
  return done || !failed ? 0 : -1;
}

// An empty blob at key under the named loop; each failed attempt is
// logged at DEBUG with format (one %s, the error).
bool PutEmptyBlob(const char* policy, const char* format, AZClient& client, const std::string& key, bool hard) {
  auto blob = client.GetContainer(false);
  if (!blob) return false;
  // No condition is set here, so a blob that already has this name is replaced by the empty one.
  az::PutBlobRequest request;
  request.container = client.container;
  request.blob = key;
  return RunNamedRetry(
      policy, Attempts(hard), kDelayMs, kMaxDelayMs,
      [&] {
        auto put = blob->PutBlob(request, Once());
        if (!put.ok()) CloudLogPrintf(LOG_DEBUG, format, put.error().Describe().c_str());
        return put.ok();
      },
      IsTrue);
}

}  // namespace

// Prefix "a/b/" with name "c" gives "a/b/c", and prefix "/" with name "c" gives "c". No separator
// is inserted, so the prefix must bring its own.
std::string AzObjectKey(const CLOUDURI& location) {
  return (location.prefix == "/" ? std::string() : location.prefix) + location.name;
}

std::string AzDirectoryKey(const CLOUDURI& location) {
  std::string key;
  if (location.prefix == "/") key = location.name;
  else if (location.name.empty()) key = location.prefix;
  else key = location.prefix + location.name;
  // Prefix "a/" with name "b" becomes "a/b/". The container root must stay empty, because "/"
  // would be a blob name or listing prefix of its own.
  if (!key.empty() && key.back() != '/') key += "/";
  return key;
}

int AZClientFileOps::CreateEmptyFile(const std::shared_ptr<AZClient>& client, const CLOUDURI& location,
                                     bool retryHard) {
  auto blob = client ? client->GetContainer(false) : nullptr;
  if (!blob) return -1;
  if (PutEmptyBlob("AZClientFileOps::CreateEmptyFile::upload_text", "CreateEmptyFile: %s", *client,
                   AzObjectKey(location), retryHard))
    return 0;
  CloudLogPrintf(LOG_DEBUG, "CreateEmptyFile failed after %d retries ", Attempts(retryHard));
  return -1;
}

int AZClientFileOps::Rm(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, uint32_t flags) {
  return RemoveBlob("AZClientFileOps::Rm::delete_blob_if_exists", "Rm", client, AzObjectKey(location), flags);
}

// Differs from Rm only in the key: "a/b/" is the marker, "a/b" a file. Blobs beneath the directory
// are not touched.
int AZClientFileOps::RmDir(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, uint32_t flags) {
  return RemoveBlob("AZClientFileOps::RmDir::delete_blob_if_exists", "RmDir", client, AzDirectoryKey(location),
                    flags);
}

int AZClientFileOps::Mkdir(const std::shared_ptr<AZClient>& client, const CLOUDURI& location, bool retryHard) {
  std::string marker = location.name;
  if (!marker.empty() && marker.back() != '/') marker += "/";
  // With prefix "a/" and name "/" the key is "a/", not "a//".
  if (marker == "/") marker.clear();
  // Tested before the container is asked for, so a null client gives 71 here, not -1.
  if (!client || !client->VerifyClient()) return 71;
  auto blob = client->GetContainer(false);
  if (!blob) return -1;
  const std::string key = (location.prefix == "/" ? std::string() : location.prefix) + marker;
  const bool done = PutEmptyBlob("AZClientFileOps::Mkdir", "Mkdir (Retry) : %s", *client, key, retryHard);
  return done ? 0 : 71;
}

int AZClientFileOps::ServerCopy(const std::string& source, const std::string& destination, bool move,
                                uint32_t flags, const az::CopyWait& wait, bool noReplace) {
  AZClientManager& manager = AZClientManager::Inst();
  const CLOUDURI from = manager.ParseUri(source);
  const CLOUDURI to = manager.ParseUri(destination);
  auto sourceClient = GetClient<AZClient>(manager, source, false);
  auto sourceBlob = sourceClient ? sourceClient->GetContainer(false) : nullptr;
  if (!sourceBlob) return 22;
  const std::string sourceKey = AzObjectKey(from);
  // Lets a missing source answer 2 before anything is written. Only ok() is looked at, so any
  // other failure of the probe ends the same way.
  const bool exists = RunNamedRetry(
      "AZClientFileOps::ServerCopy::exists", Attempts((flags & kRetryHard) != 0), kDelayMs, kMaxDelayMs,
      [&] { return sourceBlob->GetBlobProperties(sourceClient->container, sourceKey, Once()).ok(); }, IsTrue);
  if (!exists) return 2;
  auto destinationClient = GetClient<AZClient>(manager, destination, false);
  auto destinationBlob = destinationClient ? destinationClient->GetContainer(false) : nullptr;
  if (!destinationBlob) return 22;
  az::CopyBlobRequest request;
  request.container = destinationClient->container;
  request.blob = AzObjectKey(to);
  request.sourceContainer = sourceClient->container;
  request.sourceBlob = sourceKey;
  // The service tests this as part of the copy request, so a blob created after an earlier check
  // by the caller is still not overwritten.
  if (noReplace) request.conditions.ifNoneMatch = "*";
  auto started = sourceBlob->CopyBlob(request);
  // 409 is the service's answer for a blob that exists, 412 a condition's.
  if (noReplace && !started.ok() && (started.error().httpStatus == 409 || started.error().httpStatus == 412))
    return 17;
  if (!started.ok()) {
    CloudLogPrintf(LOG_ERROR, "ServerMv: %s", started.error().Describe().c_str());
    return 22;
  }
  // The service may finish a copy at once or leave it pending; a move may delete its source only
  // after the wait has ended well.
  if (started.value().status != az::CopyStatus::Success) {
    // A copy that never ends must not hold the caller: the layer aborts it
    // past its bound.
    auto ended = destinationBlob->WaitForCopy(request.container, request.blob, started.value(), wait);
    if (!ended.ok()) {
      CloudLogPrintf(LOG_ERROR, "ServerMv: %s", ended.error().Describe().c_str());
      return 22;
    }
  }
  // Flags of 0 mean one attempt, and a source already gone counts as removed. A failed removal
  // returns -1 with the finished copy left in place.
  return move ? Rm(sourceClient, from, 0) : 0;
}

bool AZClientFileOps::CloneMetadata(const std::string& source, const std::string& destination, uint32_t flags) {
  AZClientManager& manager = AZClientManager::Inst();
  const CLOUDURI from = manager.ParseUri(source);
  const CLOUDURI to = manager.ParseUri(destination);
  // Sets errno for the argument, client and container exits; a failed request further down returns
  // false without setting it here.
  auto invalid = [] {
    errno = EINVAL;
    return false;
  };
  if (from.account.empty() || from.bucket.empty() || from.name.empty()) return invalid();
  if (to.account.empty() || to.bucket.empty() || to.name.empty()) return invalid();
  auto sourceClient = GetClient<AZClient>(manager, source, false);
  if (!sourceClient) return invalid();
  auto destinationClient = GetClient<AZClient>(manager, destination, false);
  if (!destinationClient) return invalid();
  auto sourceBlob = sourceClient->GetContainer(false);
  if (!sourceBlob) return invalid();
  auto destinationBlob = destinationClient->GetContainer(false);
  if (!destinationBlob) return invalid();
  // Optional, so that a failed read differs from a blob without metadata: an empty set is still
  // written and clears the destination's.
  std::optional<az::Metadata> metadata;
  (void)RunNamedRetry(
      "AZClientFileOps::CloneMetadata::download_attributes", Attempts((flags & kRetryHard) != 0), kDelayMs,
      kMaxDelayMs,
      [&] {
        auto properties = sourceBlob->GetBlobProperties(sourceClient->container, AzObjectKey(from), Once());
        if (properties.ok()) metadata = properties.value().metadata;
        return properties.ok();
      },
      IsTrue);
  if (!metadata) return false;
  auto set = destinationBlob->SetBlobMetadata(destinationClient->container, AzObjectKey(to), *metadata);
  if (!set.ok()) {
    CloudLogPrintf(LOG_ERROR, "CloneMetadata: %s", set.error().Describe().c_str());
    return false;
  }
  return true;
}

int AZClientFileOps::RmStatsDirEntries(const std::shared_ptr<AZClient>& client, const CLOUDURI& directory,
                                       bool* found) {
  if (!client) {
    errno = EINVAL;
    return -1;
  }
  // The closing slash keeps out siblings whose names merely start with the folder's name.
  const std::string folder = AzDirectoryKey(directory) + std::string(kHiddenMetadataFolder) + "/";
  auto blob = client->GetContainer(false);
  if (!blob) return -1;
  az::ListBlobsRequest request;
  request.container = client->container;
  request.prefix = folder;
  request.includeUncommitted = true;
  const std::string attributeEntry = std::string(kHiddenMetadataFolder) + "/S/";
  int result = 0;
  do {
    auto page = blob->ListBlobs(request);
    if (!page.ok()) {
      CloudLogPrintf(LOG_DEBUG, "RmStatsDirEntries failed: %s", page.error().Describe().c_str());
      return -1;
    }
    for (const auto& item : page.value().blobs) {
      // The flag is written only on a match, so the caller must set it to false beforehand.
      // Entries listed ahead of the match have been deleted by then.
      if (found && item.name.find(attributeEntry) != std::string::npos) {
        *found = true;
        return 0;
      }
      auto deleted = blob->DeleteBlob(client->container, item.name);
      if (!deleted.ok()) {
        CloudLogPrintf(LOG_DEBUG, "RmStatsDirEntries failed: %s", deleted.error().Describe().c_str());
        // One failed deletion does not stop the sweep: the code is remembered and the remaining
        // entries are still tried.
        result = -1;
      }
    }
    // The empty marker ends the listing, not an empty page: the service may return a page without
    // blobs and still have more.
    request.marker = page.value().nextMarker;
  } while (!request.marker.empty());
  return result;
}

std::vector<std::string> AZClientFileOps::BatchRemoveBucketObjects(const std::shared_ptr<AZClient>& client,
                                                                   const std::string& container,
                                                                   const std::vector<CLOUDURI>& locations) {
  // The container argument serves only the returned names and the log lines; deletions use the
  // client's own container.
  auto named = [&](const CLOUDURI& l) { return container + "/" + AzObjectKey(l); };
  std::vector<CLOUDURI> pending = locations;
  RetryHelper policy("AZClientFileOps::BatchRemoveBucketObjects", 32, 200, 1000);
  auto blob = client ? client->GetContainer(false) : nullptr;
  std::vector<std::string> failedNames;
  if (!blob) {
    // None was removed: every location failed.
    for (const auto& l : pending) failedNames.push_back(named(l));
    return failedNames;
  }
  for (;;) {
    std::vector<CLOUDURI> failed;
    for (const auto& l : pending) {
      auto deleted = blob->DeleteBlob(client->container, AzObjectKey(l), Once());
      if (!deleted.ok()) {
        CloudLogPrintf(LOG_TRACE, "Failed to delete %s/%s%s: %s", container.c_str(), l.prefix.c_str(), l.name.c_str(),
                       deleted.error().Describe().c_str());
        failed.push_back(l);
      }
    }
    if (failed.empty()) return {};
    // Only failures enter the next round: if 2 of 5 locations fail, round two sends 2 requests.
    pending = std::move(failed);
    if (!policy.NextAttempt()) break;
  }
  for (const auto& l : pending) {
    CloudLogPrintf(LOG_WARNING, "Failed to delete %s/%s%s", container.c_str(), l.prefix.c_str(), l.name.c_str());
    failedNames.push_back(named(l));
  }
  return failedNames;
}
