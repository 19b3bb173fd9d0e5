#include "cloud/s3/fs/S3ObjectHooks.h"

#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "metacache/S3CachedMetadata.h"

namespace {

// The S3 file system hands the cache only S3 clients; anything else is
// refused the way an unusable client is.
std::shared_ptr<S3Client> AsS3(const std::shared_ptr<CloudClient>& client) {
  std::shared_ptr<S3Client> s3 = std::dynamic_pointer_cast<S3Client>(client);
  if (!s3) errno = EACCES;
  return s3;
}

}  // namespace

int S3CreateObjectHook(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  std::shared_ptr<S3Client> s3 = AsS3(client);
  if (!s3) return -1;
  return S3ClientFileOps::CreateEmptyFile(s3, uri, false, false) == 0 ? 0 : -1;
}

int S3RemoveObjectHook(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  std::shared_ptr<S3Client> s3 = AsS3(client);
  if (!s3) return -1;
  return S3ClientFileOps::Rm(s3, uri, 0) == 0 ? 0 : -1;
}

bool S3RemoveHardLinkName(S3CachedMetadata& cache, const CLOUDURI& uri, const std::string& path,
                          const std::string& originalSlashKey, const std::shared_ptr<CloudClient>& client) {
  return cache.RemoveHardLinkName(uri, path, originalSlashKey, client, S3CreateObjectHook, S3RemoveObjectHook);
}

std::pair<std::string, int> S3MoveHardLinkOriginal(S3CachedMetadata& cache, const CLOUDURI& uri,
                                                   const std::string& path, const std::shared_ptr<CloudClient>& client,
                                                   const std::string& destinationSlashKey) {
  return cache.MoveHardLinkOriginal(uri, path, client, destinationSlashKey, S3CreateObjectHook, S3RemoveObjectHook);
}

bool S3ProcessSingleAttributeObjects(S3CachedMetadata& cache, const CLOUDURI& uri,
                                     const std::shared_ptr<CloudClient>& client, int enabled) {
  return cache.ProcessSingleAttributeObjects(uri, client, enabled, S3CreateObjectHook);
}

bool S3RenameLinkEntry(S3CachedMetadata& cache, const CLOUDURI& oldUri, const std::string& oldPath,
                       const std::string& originalSlashKey, const std::string& newPath,
                       const std::shared_ptr<CloudClient>& client) {
  return cache.RenameLinkEntry(oldUri, oldPath, originalSlashKey, newPath, client, S3CreateObjectHook,
                               S3RemoveObjectHook);
}

bool S3CreateSymlinkEntry(S3CachedMetadata& cache, const CLOUDURI& uri, const std::string& path,
                          const std::string& target, const std::shared_ptr<CloudClient>& client,
                          const CloudList::TransportStat* stat) {
  return cache.CreateSymlinkEntry(uri, path, target, client, stat, S3CreateObjectHook, S3RemoveObjectHook);
}

bool S3CreateHardLinkEntry(S3CachedMetadata& cache, const CLOUDURI& newUri, const std::string& newPath,
                           const CLOUDURI& existingUri, const std::string& existingPath,
                           const std::shared_ptr<CloudClient>& client) {
  return cache.CreateHardLinkEntry(newUri, newPath, existingUri, existingPath, client, S3CreateObjectHook,
                                   S3RemoveObjectHook);
}
