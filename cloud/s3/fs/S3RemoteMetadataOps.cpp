// An object's tags and ACL across operations that make the object anew:
// copied from one object to another, and read before a rewrite (append,
// truncation, an overwrite) to be written back onto the new object, which
// the server makes without tags and with its default ACL.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "common/CloudLog.h"
#include "metacache/S3CachedMetadata.h"
#include "common/SharePersist/SpDirRecord.h"

namespace {

bool IsObjectPath(const char* path) {
  return path && *path && path[std::char_traits<char>::length(path) - 1] != '/';
}

}  // namespace

bool S3ClientFS::CloneObjectMetadata(const char* from, const char* to) {
  if (!from || !to || !*from || !*to) {
    errno = EINVAL;
    return false;
  }
  if (!IsObjectPath(from) || !IsObjectPath(to)) {
    errno = ENOSYS;
    return false;
  }
  const int saved = errno;
  const std::string fromUri = ToUriString(from), toUri = ToUriString(to);
  const CLOUDURI source = ParseUri(fromUri.c_str()), destination = ParseUri(toUri.c_str());
  S3CachedMetadata& cache = Cache();
  WaitWhileEitherIsBusy(source, fromUri, destination, toUri);
  std::shared_ptr<S3Client> sourceClient = ClientFor(fromUri, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    errno = EINVAL;
    return false;
  }
  if (!destinationClient->SameCredentialsAs(*sourceClient) || destinationClient->billing != sourceClient->billing) {
    errno = EXDEV;
    return false;
  }
  if (destinationClient->CloneTags(source, destination, sourceClient) != 0) {
    CloudLogPrintf(LOG_WARNING, "Failed To clone tags");
    return false;
  }
  if (cache.GetObjectFlags(fromUri, sourceClient) & kSpCreateRequested)
    (void)cache.map.SetNeedsCreateSynchronization(fromUri, cache.map.NextCacheTransId(), false);
  if (destinationClient->CloneACL(source, destination, sourceClient) != 0) {
    CloudLogPrintf(LOG_WARNING, "Failed To clone ACL");
    return false;
  }
  errno = saved;
  return true;
}

ObjectRemoteMetadataRef S3ClientFS::DownloadMetadata(const char* path) {
  if (!IsObjectPath(path)) return nullptr;
  const std::string uri = ToUriString(path);
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) return nullptr;
  const uint32_t flags = Cache().GetObjectFlags(uri, client);
  // A file this process is creating is not in the bucket yet: nothing to
  // keep, and no request for it.
  if (flags & kSpCreateRequested) return nullptr;
  return client->DownloadMetadata(ParseUri(uri.c_str()), flags);
}

int S3ClientFS::UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) {
  if (!IsObjectPath(path)) return -1;
  const std::string uri = ToUriString(path);
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) return -1;
  return client->UploadMetadata(ParseUri(uri.c_str()), &metadata, Cache().GetObjectFlags(uri, client)) ? 0 : -1;
}
