// The S3 object hooks of the metadata cache's link operations: the cache
// writes and deletes link and attribute objects in a bucket only through
// these two, which run on the calling thread and hold the client for the
// length of their request.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"

namespace {

// The S3 file system hands the cache only S3 clients; anything else is
// refused the way an unusable client is.
std::shared_ptr<S3Client> AsS3(const std::shared_ptr<CloudClient>& client) {
  std::shared_ptr<S3Client> s3 = std::dynamic_pointer_cast<S3Client>(client);
  if (!s3) errno = EACCES;
  return s3;
}

}  // namespace

// An empty object at the location (2 attempts, no condition).
int S3ClientFS::CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  std::shared_ptr<S3Client> s3 = AsS3(client);
  if (!s3) return -1;
  return S3ClientFileOps::CreateEmptyFile(s3, uri, false, false) == 0 ? 0 : -1;
}

// Deletes the object at the location (32 attempts).
int S3ClientFS::RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  std::shared_ptr<S3Client> s3 = AsS3(client);
  if (!s3) return -1;
  return S3ClientFileOps::Rm(s3, uri, 0) == 0 ? 0 : -1;
}
