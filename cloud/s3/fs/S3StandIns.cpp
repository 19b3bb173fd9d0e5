// The operations of S3ClientFS whose full form lands with the copy and
// rename work: until then rename, move and the server-side copy answer
// EOPNOTSUPP, so that callers copy by reading and writing.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"

int S3ClientFS::rename(const char*, const char*, bool) {
  errno = EOPNOTSUPP;
  return -1;
}

int S3ClientFS::move(const char*, const char*) {
  errno = EOPNOTSUPP;
  return -1;
}

int S3ClientFS::copyFile(const std::string&, const std::string&, int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}
