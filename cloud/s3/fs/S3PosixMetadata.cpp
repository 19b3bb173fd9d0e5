// POSIX metadata on S3 objects: the upload metadata of a new object, the
// single requests of the attribute objects in hidden folders, and the
// self-copy that rewrites an existing object's metadata.
#include "cloud/s3/fs/S3PosixMetadata.h"

#include <errno.h>
#include <sys/stat.h>

#include <memory>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/CloudLog.h"
#include "common/ThreadPool.h"
#include "consolidation/AttributeRecords.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/MetadataHelpers.h"
#include "metadata/SpPathKeys.h"
#include "clientfs/RemoteCopyFileSystem.h"
#include "upload/S3CopyFileHandler.h"
#include "upload/WriteCache.h"

namespace {

// A bucket server that needs its metadata rewrite tried twice, the first
// time as one CopyObject whatever the size.
constexpr int32_t kServerNeedingTwoTries = 10;
constexpr int kFolderObjectAttempts = 64;

namespace s3 = tavo::s3;

// Whether the folder object of a directory is in the bucket. A folder
// known only as the prefix of other objects has none, and a 404 says so
// for good: only the other failures are asked again.
enum class FolderObject { kPresent, kMissing, kUnknown };

FolderObject FindFolderObject(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client->GetSdkClient();
  if (!sdk) return FolderObject::kUnknown;
  s3::HeadObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3DirectoryKey(uri);
  request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
  s3::S3Outcome<s3::ObjectInfo> head = RunS3Retry(
      "S3ClientFS::UpdateObjectMetadata::HeadObject", kFolderObjectAttempts,
      [&] { return sdk->HeadObject(request, NamedRetryCallOptions(*client)); },
      [](const s3::S3Outcome<s3::ObjectInfo>& o) { return o.ok() || o.error().httpStatus == 404; }, false);
  if (head.ok()) return FolderObject::kPresent;
  return head.error().httpStatus == 404 ? FolderObject::kMissing : FolderObject::kUnknown;
}

// Puts the folder object, as mkdir does, carrying the metadata from the
// start. 0 when made; EEXIST when an object appeared there meanwhile.
int CreateFolderObject(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri,
                       const ObjectMetadataPairs& pairs) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client->GetSdkClient();
  if (!sdk) return EACCES;
  s3::PutObjectRequest request;
  request.bucket = uri.bucket;
  request.key = S3DirectoryKey(uri);
  request.options = ToWriteOptions(S3ClientManager::ParseS3Options());
  request.options.metadata = S3CopyFileHandler::MergeMetadata(request.options.metadata, pairs);
  request.ifNoneMatchStar = true;
  auto refused = [](const s3::S3Outcome<s3::PutObjectResult>& o) {
    return !o.ok() && (o.error().httpStatus == 409 || o.error().httpStatus == 412);
  };
  s3::S3Outcome<s3::PutObjectResult> put = RunS3Retry(
      "S3ClientFS::UpdateObjectMetadata::PutObject", kFolderObjectAttempts,
      [&] { return sdk->PutObject(request, NamedRetryCallOptions(*client)); },
      [&](const s3::S3Outcome<s3::PutObjectResult>& o) { return o.ok() || refused(o); });
  if (put.ok()) return 0;
  if (refused(put)) return EEXIST;
  CloudLogPrintf(LOG_WARNING, "Failed to make folder object %s: %s", request.key.c_str(),
                 put.error().Describe().c_str());
  return S3Errno(put.error());
}

}  // namespace

ObjectMetadataPairs S3PosixMetadataPairs(const AttributeCacheEntry& entry) {
  return consolidation::PosixMetadataPairs(entry, 0);
}

ObjectMetadata WithinMetadataBudget(const ObjectMetadataPairs& pairs) {
  return S3CopyFileHandler::MergeMetadata({}, pairs);
}

ObjectMetadata S3ClientFS::BuildUploadMetadata(const CLOUDURI& uri) {
  const std::string path = UriText(uri);
  std::shared_ptr<S3Client> client = ClientFor(path, false);
  if (!client || !KeepsAttributesOnObjects(client->credentials.posix_mode)) return {};
  AttributeCacheEntry entry;
  if (!Cache().GetAttributeToWriteAndMarkAsCloudMetadataWritten(uri, path, entry)) return {};
  entry.mode = ModeWithTypeBits(entry);
  return WithinMetadataBudget(S3PosixMetadataPairs(entry));
}

int S3ClientFS::DeleteAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return S3ClientFileOps::Rm(std::static_pointer_cast<S3Client>(client), uri, 0);
}

int S3ClientFS::CreateAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return S3ClientFileOps::CreateEmptyFile(std::static_pointer_cast<S3Client>(client), uri, false, false);
}

int S3ClientFS::WriteObjectMetadata(const std::shared_ptr<CloudClient>& cloudClient, const CLOUDURI& uri,
                                    const std::string& uriText, const ObjectMetadataPairs& pairs) {
  const int saved = errno;
  auto client = std::static_pointer_cast<S3Client>(cloudClient);
  const bool directory = !uriText.empty() && uriText.back() == '/';
  if (client->credentials.directory_markers && directory) return 0;
  // mkdir in this mode puts the folder object; a folder that has none yet
  // gets it now, metadata and all, instead of a self-copy of nothing.
  const FolderObject folder = directory ? FindFolderObject(client, uri) : FolderObject::kPresent;
  if (folder == FolderObject::kUnknown) {
    // The copy would ask the same server as many times again.
    CloudLogPrintf(LOG_WARNING, "Failed to update metadata for %s: its folder object did not answer", uriText.c_str());
    errno = EIO;
    return -1;
  }
  if (folder == FolderObject::kMissing) {
    const int made = CreateFolderObject(client, uri, pairs);
    if (made == 0) {
      CloudLogPrintf(LOG_DEBUG, "Made folder object with metadata for %s", uriText.c_str());
      errno = saved;
      return 0;
    }
    if (made != EEXIST) {
      errno = made;
      return -1;
    }
  }
  // The copy resets the ACL and may drop tags: keep them to write back.
  std::unique_ptr<ObjectRemoteMetadata> previous = client->DownloadMetadata(uri, 0);
  uint64_t size = 0;
  struct stat st;
  if (stat(uriText.c_str(), &st, false, nullptr) == 0) size = static_cast<uint64_t>(st.st_size);
  const bool twoTries = client->credentials.server_type == kServerNeedingTwoTries;
  RemoteCopyFileSystem copyFs(this);
  bool copied = false;
  for (int attempt = 0; attempt < (twoTries ? 2 : 1) && !copied; ++attempt) {
    // The object was there when the change was made: a 404 now means
    // another client deleted it, and asking again only delays the flush
    // (about a minute, at exit too). The change has nothing left to go on.
    S3CopyFileHandler copy(&copyFs, client, uri, uri, size, 1, pairs, false, false, twoTries && attempt == 0, true);
    if (copy.SourceMissing()) {
      CloudLogPrintf(LOG_WARNING, "Dropped the pending metadata change of %s: its object is gone", uriText.c_str());
      errno = saved;
      return 0;
    }
    copied = !copy.Failed() && copy.Start(client) == 0;
  }
  if (!copied) {
    CloudLogPrintf(LOG_WARNING, "Failed to update metadata for %s", uriText.c_str());
    return -1;
  }
  if (previous) (void)client->UploadMetadata(uri, previous.get(), 0);
  CloudLogPrintf(LOG_TRACE, "Updated metadata for %s", uriText.c_str());
  errno = saved;
  return 0;
}
