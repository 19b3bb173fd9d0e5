#include "cloud/gs/client/GSOps.h"

#include <cerrno>
#include <functional>

#include "cloud/client/BucketStore.h"
#include "cloud/client/GetClient.h"
#include "cloud/client/NamedRetry.h"
#include "cloud/gs/client/GSClientManager.h"
#include "cloud/gs/client/GSEncryption.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "common/CloudLog.h"

namespace gs = tavo::gs;

namespace {

constexpr int kLongAttempts = 64;
constexpr int kMaxDelayMs = 1000;

gs::CallOptions NamedRetryOptions(const std::string& userProject) {
  gs::CallOptions options;
  options.userProject = userProject;
  options.retry = &gs::GsRetryPolicy::None();  // the named loop is the only one
  return options;
}

// The named loop of one operation: final(outcome) ends it early, onRetry
// runs before each further attempt (its TRACE line).
constexpr auto kNoRetryLine = [](const auto&) {};
constexpr auto kSucceeded = [](const auto& outcome) { return outcome.ok(); };

template <class Send, class Final, class OnRetry = decltype(kNoRetryLine)>
auto Retry(const char* name, int attempts, int initialDelayMs, Send send, Final final,
           OnRetry onRetry = kNoRetryLine) {
  using Outcome = std::invoke_result_t<Send&>;
  std::function<int64_t(const Outcome&)> hook = [onRetry](const Outcome& outcome) -> int64_t {
    onRetry(outcome);
    return -1;  // the policy's own back-off
  };
  return RunNamedRetry(name, attempts, initialDelayMs, kMaxDelayMs, send, final, hook);
}

int CreateEmpty(const GsStorage& storage, const std::string& userProject, const std::string& bucket,
                const std::string& name, bool more, const char* policy, const std::string& shownName, bool isMkdir) {
  if (name.empty() || !storage) return -1;
  GSWriteOptions encryption = GSWriteEncryptionOption();
  auto outcome = Retry(
      policy, more ? kLongAttempts : 10, 100,
      [&] {
        gs::InsertObjectRequest request;
        request.bucket = bucket;
        request.name = name;
        request.key = encryption.key;
        request.kmsKeyName = encryption.kmsKeyName;
        return storage->InsertObject(request, NamedRetryOptions(userProject));
      },
      kSucceeded,
      [&](const gs::GsOutcome<gs::ObjectMetadata>& o) {
        if (isMkdir)
          CloudLogPrintf(LOG_TRACE, "Retrying mkdir after error: %s", o.error().Describe().c_str());
        else
          CloudLogPrintf(LOG_TRACE, "Retrying create after error: %s %s", shownName.c_str(),
                         o.error().Describe().c_str());
      });
  if (!outcome.ok()) {
    if (isMkdir)
      CloudLogPrintf(LOG_ERROR, "mkdir failed, error: %s", outcome.error().Describe().c_str());
    else
      CloudLogPrintf(LOG_ERROR, "Create failed, error: %s %s", shownName.c_str(), outcome.error().Describe().c_str());
    return -1;
  }
  if (!isMkdir) CloudLogPrintf(LOG_TRACE, "Finished create: %s %s", bucket.c_str(), name.c_str());
  return 0;
}

// A removal: not found ends it at once (notFoundCode) unless the object
// may still be appearing, when it is retried like any error and a last
// "not found" answers 14.
int Remove(const GsStorage& storage, const std::string& userProject, const std::string& bucket,
           const std::string& name, uint32_t flags, const char* policy, int notFoundCode) {
  if (name.empty()) return GSOps::kEmptyName;
  if (!storage) return -1;
  const bool extended = (flags & GSOps::kCreateRequested) != 0;
  auto outcome = Retry(
      policy, extended ? kLongAttempts : 10, 100,
      [&] {
        gs::DeleteObjectRequest request;
        request.bucket = bucket;
        request.name = name;
        return storage->DeleteObject(request, NamedRetryOptions(userProject));
      },
      [&](const gs::GsOutcome<gs::GsDone>& o) {
        return o.ok() || (!extended && o.code() == gs::GsCode::NotFound);
      },
      [](const gs::GsOutcome<gs::GsDone>& o) {
        CloudLogPrintf(LOG_TRACE, "Retrying Remove after error: %s", o.error().Describe().c_str());
      });
  if (outcome.ok()) return GSOps::kRemoved;
  if (outcome.code() == gs::GsCode::NotFound) return extended ? GSOps::kNotFound : notFoundCode;
  CloudLogPrintf(LOG_ERROR, "Remove of %s failed, error: %s", name.c_str(), outcome.error().Describe().c_str());
  return -1;
}

bool Exists(const GsStorage& storage, const std::string& userProject, const std::string& bucket,
            const std::string& name) {
  if (name.empty() || !storage) return false;
  gs::CallOptions options;
  options.userProject = userProject;
  return storage->GetObjectMetadata(bucket, name, gs::Projection::NoAcl, options).ok();
}

}  // namespace

std::string GSObjectName(const CLOUDURI& location) {
  if (location.prefix == "/") return location.name;
  return location.prefix + location.name;
}

std::string GSDirectoryPrefix(const CLOUDURI& location) {
  const std::string name = location.name == "." ? std::string() : location.name;
  if (location.prefix == "/" && name.empty()) return "";
  std::string key = (location.prefix == "/" ? std::string() : location.prefix) + name;
  if (!key.empty() && key.back() != '/') key += '/';
  return key;
}

void CopyGSObjectMetadata(const gs::ObjectMetadata& source, gs::ObjectMetadata& destination) {
  destination.acl = source.acl;
  destination.cacheControl = source.cacheControl;
  destination.contentDisposition = source.contentDisposition;
  destination.contentEncoding = source.contentEncoding;
  destination.contentLanguage = source.contentLanguage;
  destination.contentType = source.contentType;
  destination.storageClass = source.storageClass;
  destination.eventBasedHold = source.eventBasedHold;
  if (&source != &destination) destination.metadata = source.metadata;
}

int GSOps::CreateEmptyFile(const GSClient& client, const CLOUDURI& location, bool more) {
  return CreateEmpty(client.GetStorageClient(), client.GetRequestPayerOption(), location.bucket,
                     GSObjectName(location), more, "GSOps::CreateEmptyFile::InsertObject", location.name, false);
}

int GSOps::Mkdir(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location, bool more) {
  return CreateEmpty(storage, userProject, location.bucket, GSDirectoryPrefix(location), more,
                     "GSOps::Mkdir::InsertObject", location.name, true);
}

int GSOps::Rm(const GSClient& client, const CLOUDURI& location, uint32_t flags) {
  return RmViaUnderlyingClient(client.GetStorageClient(), client.GetRequestPayerOption(), location, flags);
}

int GSOps::RmViaUnderlyingClient(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location,
                                 uint32_t flags) {
  return Remove(storage, userProject, location.bucket, GSObjectName(location), flags,
                "GSOps::RmViaUnderlyingClient::DeleteObject", kNotFound);
}

int GSOps::RmDir(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location, uint32_t flags) {
  return Remove(storage, userProject, location.bucket, GSDirectoryPrefix(location), flags,
                "GSOps::RmDir::DeleteObject", kDirNotFound);
}

bool GSOps::DirMarkerExists(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location) {
  return Exists(storage, userProject, location.bucket, GSDirectoryPrefix(location));
}

bool GSOps::ObjectExists(const GsStorage& storage, const std::string& userProject, const CLOUDURI& location) {
  return Exists(storage, userProject, location.bucket, GSObjectName(location));
}

int GSOps::RemoteCopy(const GsStorage& storage, const std::string& userProject, const CLOUDURI& source,
                      const CLOUDURI& destination, const gs::ObjectMetadata& sourceMetadata, uint32_t flags,
                      bool noReplace) {
  if (!storage) return -1;
  gs::RewriteRequest request;
  request.sourceBucket = source.bucket;
  request.sourceName = GSObjectName(source);
  request.destinationBucket = destination.bucket;
  request.destinationName = GSObjectName(destination);
  gs::ObjectMetadata copied;
  CopyGSObjectMetadata(sourceMetadata, copied);
  request.metadata = copied;
  GSRewriteOptions encryption = GSRewriteEncryptionOptions();
  request.sourceKey = encryption.sourceKey;
  request.destinationKey = encryption.destinationKey;
  request.destinationKmsKeyName = encryption.destinationKmsKeyName;
  if (noReplace) request.ifGenerationMatch = 0;
  // A taken name stays taken: asking again would only wait.
  const auto taken = [](const gs::GsOutcome<gs::RewriteResult>& o) {
    return !o.ok() && o.code() == gs::GsCode::FailedPrecondition;
  };
  auto outcome = Retry(
      "GSOps::RemoteCopy::RewriteObject", (flags & kCreateRequested) ? kLongAttempts : 10, 100,
      [&] { return storage->RewriteObject(request, NamedRetryOptions(userProject)); },
      [&](const gs::GsOutcome<gs::RewriteResult>& o) { return o.ok() || (noReplace && taken(o)); });
  if (outcome.ok()) return 0;
  return noReplace && taken(outcome) ? kDestinationExists : -1;
}

bool GSOps::CloneMetadata(const std::string& sourcePath, const std::string& destinationPath, uint32_t flags) {
  GSClientManager& manager = GSClientManager::Inst();
  CLOUDURI source = manager.ParseUri(sourcePath);
  CLOUDURI destination = manager.ParseUri(destinationPath);
  auto sourceClient = GetClient<GSClient>(manager, sourcePath, false);
  auto destinationClient = GetClient<GSClient>(manager, destinationPath, false);
  if (!sourceClient || !destinationClient || source.name.empty() || destination.name.empty() ||
      !destinationClient->BucketAccessible(destination.bucket) || !sourceClient->BucketAccessible(source.bucket) ||
      !sourceClient->GetStorageClient() || !destinationClient->GetStorageClient()) {
    errno = EINVAL;
    return false;
  }
  auto read = Retry(
      "GSOps::CloneMetadata::GetObjectMetadata", (flags & kCreateRequested) ? kLongAttempts : 1, 10,
      [&] {
        return sourceClient->GetStorageClient()->GetObjectMetadata(source.bucket, GSObjectName(source),
                                                                   gs::Projection::Full, NamedRetryOptions(""));
      },
      kSucceeded);
  if (!read.ok()) {
    // A source deleted meanwhile leaves the destination its own metadata;
    // any other failure must not pass for a clone.
    if (read.code() == gs::GsCode::NotFound) return true;
    errno = EIO;
    return false;
  }
  gs::ObjectMetadata copied;
  CopyGSObjectMetadata(read.value(), copied);
  gs::CallOptions options;
  options.userProject = destinationClient->GetRequestPayerOption();
  return destinationClient->GetStorageClient()
      ->UpdateObject(destination.bucket, GSObjectName(destination), copied, options)
      .ok();
}

int GSOps::RmStatsDirEntries(const GSClient& client, const CLOUDURI& directory, const std::vector<std::string>* keys,
                             bool* stopped) {
  GsStorage storage = client.GetStorageClient();
  if (!storage) return -1;
  const std::string userProject = client.GetRequestPayerOption();
  std::string directoryKey = directory.prefix == "/" ? directory.name : directory.prefix + directory.name;
  if (directoryKey.empty() || directoryKey.back() != '/') directoryKey += '/';
  if (directoryKey == "/") directoryKey.clear();  // the bucket root's folder sits at the top
  const std::string folder = directoryKey + std::string(kHiddenMetadataFolder) + "/";

  auto deleteObject = [&](const std::string& name, const char* policy, bool traceEveryAttempt) {
    auto outcome = Retry(
        policy, 10, 100,
        [&] {
          gs::DeleteObjectRequest request;
          request.bucket = directory.bucket;
          request.name = name;
          auto o = storage->DeleteObject(request, NamedRetryOptions(userProject));
          if (traceEveryAttempt)
            CloudLogPrintf(LOG_TRACE, " RmStatsDirEntries: %s", o.ok() ? "OK" : o.error().Describe().c_str());
          return o;
        },
        kSucceeded,
        [traceEveryAttempt](const gs::GsOutcome<gs::GsDone>& o) {
          if (!traceEveryAttempt) CloudLogPrintf(LOG_TRACE, "RmStatsDirEntries: %s", o.error().Describe().c_str());
        });
    return outcome.ok();
  };

  bool failed = false;
  if (keys) {
    std::string base = folder;
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += '/';
    for (const std::string& key : *keys) {
      const std::string policy = "GSOps::RmStatsDirEntries::DeleteObject (" + key + ")";
      if (!deleteObject(base + key, policy.c_str(), false)) failed = true;
    }
    return failed ? -1 : 0;
  }

  gs::ListObjectsRequest request;
  request.bucket = directory.bucket;
  request.prefix = folder;
  request.projection = gs::Projection::Full;
  gs::CallOptions options;
  options.userProject = userProject;
  gs::ObjectListReader reader(*storage, request, options);
  const std::string singleEntries = std::string(kHiddenMetadataFolder) + "/S/";
  gs::ListEntry entry;
  while (reader.Next(&entry)) {
    if (entry.kind == gs::ListEntry::Error) {
      // The walk did not see everything: callers must try again.
      CloudLogPrintf(LOG_TRACE, "RmStatsDirEntries: %s", entry.error.Describe().c_str());
      return -1;
    }
    if (stopped && entry.name().find(singleEntries) != std::string::npos) {
      *stopped = true;
      return 0;
    }
    if (entry.kind == gs::ListEntry::Object) {
      if (!deleteObject(entry.name(), "GSOps::RmStatsDirEntries::DeleteObject", false)) failed = true;
    } else if (!deleteObject(entry.name(), "GSOps::RmStatsDirEntries::DeleteObject (alternative)", true)) {
      failed = true;
    }
  }
  return failed ? -1 : 0;
}
