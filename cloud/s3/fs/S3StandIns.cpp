// The operations of S3ClientFS whose full form lands with the directory
// and removal work: until then mkdir writes only the directory object and
// removal answers ENOSYS.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"

int S3ClientFS::mkdir(const char* path, mode_t) {
  const int saved = errno;
  std::string uri;
  CLOUDURI cu;
  if (!ParseWithinLimits(path, &uri, &cu)) return -1;
  if (IsBucketRoot(cu)) {
    errno = EEXIST;
    return -1;
  }
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) {
    errno = ENOENT;
    return -1;
  }
  S3CachedMetadata& cache = Cache();
  if (cache.GetStatInfo(uri, client, 0).record) {
    errno = EEXIST;
    return -1;
  }
  std::string dir = uri;
  if (dir.back() != '/') dir += '/';
  if (S3ClientFileOps::Mkdir(client, ParseUri(dir.c_str()), true) != 0) return -1;
  (void)cache.InsertCreatedDirectory(dir);
  // The object is written already: nothing is left to wait for.
  (void)cache.map.ClearCreateRequested(dir, cache.map.NextCacheTransId());
  errno = saved;
  return 0;
}

int S3ClientFS::rmdir(const char*) {
  errno = ENOSYS;
  return -1;
}

int S3ClientFS::remoteRm(const char*, int) {
  errno = ENOSYS;
  return -1;
}
