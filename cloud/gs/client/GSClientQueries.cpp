// The questions the metadata cache and the client lookup ask of a bucket's
// client: directory status, the scheme root's buckets, the POSIX mode of
// the bucket's labels, and whether a bucket is reachable.
#include <cstdlib>

#include "cloud/client/BucketStore.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/DirectoryStatusClassifier.h"
#include "cloud/client/NamedRetry.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace {

constexpr int kStatusPage = 100;  // the first ordinary child decides; a small page is enough

struct StatusOutcome {
  bool anyName = false;
  int32_t status = kDirStatusUnknown;
};

void LogBucketListingError(const tavo::gs::GsError& error, const std::string& project) {
  using tavo::gs::GsCode;
  const bool named = !project.empty();
  const char* p = project.c_str();
  switch (error.code) {
    case GsCode::PermissionDenied:
    case GsCode::Unauthenticated:
      if (named)
        CloudLogPrintf(LOG_ERROR,
                       "Do not have access to the '%s' project. Please specify credentials with appropriate access.",
                       p);
      else
        CloudLogPrintf(LOG_ERROR, "%s",
                       "Do not have access to the specified Google Cloud project. Please specify credentials with "
                       "access to this project.");
      return;
    case GsCode::NotFound:
    case GsCode::InvalidArgument:
      if (named)
        CloudLogPrintf(LOG_ERROR, "Google Cloud project '%s' does not exist.", p);
      else
        CloudLogPrintf(LOG_ERROR, "%s", "Specified Google Cloud project does not exist.");
      return;
    default:
      if (named)
        CloudLogPrintf(LOG_ERROR, "Unknown error when trying to list buckets for project %s.", p);
      else
        CloudLogPrintf(LOG_ERROR, "%s", "Unknown error when trying to list buckets for specified project.");
  }
}

}  // namespace

int32_t GSClient::RequestDirectoryStatus(const CLOUDURI& where, int flags, int) {
  if (!storage_) return kDirStatusUnknown;
  const std::string prefix = GSDirectoryPrefix(where);
  const bool extended = (flags & GSOps::kCreateRequested) != 0;
  StatusOutcome outcome = RunNamedRetry(
      "GSClient::RequestDirectoryStatus", extended ? 64 : 1, 10, 1000,
      [&] {
        tavo::gs::ListObjectsRequest request;
        request.bucket = where.bucket;
        request.prefix = prefix;
        request.maxResults = kStatusPage;
        request.projection = tavo::gs::Projection::NoAcl;
        tavo::gs::ObjectListReader reader(*storage_, request, Options(false));
        DirectoryStatusClassifier status(prefix);
        StatusOutcome result;
        tavo::gs::ListEntry entry;
        while (reader.Next(&entry)) {
          if (entry.kind == tavo::gs::ListEntry::Error) break;  // a failed listing reads as what it saw
          result.anyName = true;
          if (status.Add(entry.name())) break;
        }
        result.status = status.Result();
        return result;
      },
      [&](const StatusOutcome& o) { return !extended || o.anyName; });
  return outcome.status;
}

void GSClient::ListBuckets(CloudList::RecordList& records) {
  if (credentials.uses_credential_store) {
    (void)ListBucketStore(records, "gs");  // an unreadable store lists just the root
    return;
  }
  records.push_back(
      CloudList::MakeTransportRecord(CloudList::kDirectory, alternate ? "altgs://" : "gs://", ".", "", 0, 0));
  if (location.bucket == kDefaultClientKey ||
      location.bucket == std::string(kAlternateKeyPrefix) + std::string(kDefaultClientKey))
    return;
  if (!storage_) return;
  const char* variable = GetEnv("GOOGLE_CLOUD_PROJECT");
  std::string project = variable ? variable : "";
  if (project.empty() && holder_) project = holder_->ProjectId();
  std::string token;
  do {
    auto page = storage_->ListBuckets(project, token, Options(false));
    if (!page.ok()) {
      LogBucketListingError(page.error(), project);
      return;
    }
    for (const tavo::gs::BucketMetadata& bucket : page.value().items) {
      CloudLogPrintf(LOG_TRACE, "bucket: %s", bucket.name.c_str());
      uint64_t createdMs = bucket.timeCreatedMs > 0 ? static_cast<uint64_t>(bucket.timeCreatedMs / 1000) * 1000 : 0;
      records.push_back(CloudList::MakeTransportRecord(CloudList::kDirectory, "gs://" + bucket.name + "/",
                                                       bucket.name, "", 0, createdMs));
    }
    token = page.value().nextPageToken;
  } while (!token.empty());
}

GSClient::PosixMode GSClient::QueryBucketPosixMode(const std::string& bucketUri) {
  if (!storage_) return PosixMode::Unset;
  CLOUDURI parsed = ParseGenericUri(bucketUri, "gs");
  if (parsed.bucket.empty()) return PosixMode::Unset;
  CloudLogPrintf(LOG_TRACE, "Querying labels for bucket %s\n", bucketUri.c_str());
  auto metadata = storage_->GetBucketMetadata(parsed.bucket, Options(false));
  if (metadata.ok()) bucketSeen_.store(true, std::memory_order_release);
  if (!metadata.ok() || metadata.value().labels.empty()) return PosixMode::Unset;
  std::vector<BucketTag> tags;
  for (const auto& [key, value] : metadata.value().labels) tags.push_back({key, value});
  return PosixModeFromTags(tags, bucketUri);
}

std::optional<bool> GSClient::BucketExists() {
  if (bucketSeen_.load(std::memory_order_acquire)) return true;
  const std::string& bucket = credentials.bucket.empty() ? location.bucket : credentials.bucket;
  if (!storage_ || IsSchemeRoot() || bucket.empty()) return std::nullopt;
  auto metadata = storage_->GetBucketMetadata(bucket, Options(false));
  if (metadata.ok()) {
    bucketSeen_.store(true, std::memory_order_release);
    return true;
  }
  if (metadata.error().httpStatus == 404) return false;
  return std::nullopt;
}

bool GSClient::BucketAccessible(const std::string& bucket) {
  if (IsSchemeRoot()) return true;
  if (!storage_) return false;
  return storage_->GetBucketMetadata(bucket, Options(false)).ok();
}
