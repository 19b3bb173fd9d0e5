// Server-side copy and move on Azure: a Copy Blob within one storage
// account (waited for within the layer's bound), and the link objects of
// the cache's link operations. rename, move and the links are the shared
// ones (cloud/objectfs/).
#include <errno.h>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/client/AZClientFileOps.h"
#include "cloud/az/fs/AZClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SpDirRecord.h"
#include "metacache/AZCachedMetadata.h"

int AZClientFS::CopyObject(const std::string& from, const std::string& to, bool updateCache, bool noReplace) {
  const int saved = errno;
  CopyEnds ends;
  if (!BeginCopy(from, to, &ends)) return -1;
  // Copy Blob reads the source with the destination's signature: only
  // within one account under one key, else the caller copies the bytes.
  const auto& sourceClient = static_cast<const AZClient&>(*ends.sourceClient);
  if (!static_cast<const AZClient&>(*ends.destinationClient).SameCredentials(sourceClient)) {
    errno = EXDEV;
    return -1;
  }
  CommonCacheMetadata& cache = ObjectCache();
  const uint32_t flags = cache.GetObjectFlags(ends.fromUri, ends.sourceClient);
  queue_->Cancel(ends.source, false, false);
  // A deletion queued earlier for the name must not remove the new copy.
  queue_->Cancel(ends.destination, false, false);
  const int result = AZClientFileOps::ServerCopy(ends.fromUri, ends.toUri, false, flags, {}, noReplace);
  if (result == 2 && ends.directory) {
    if (fileType(ends.fromUri.c_str(), false)) {
      errno = saved;
      return -2;  // a directory without its object: nothing to copy
    }
    errno = ENOENT;
    return -1;
  }
  if (result != 0) {
    if (result != 17) CloudLogPrintf(LOG_ERROR, "Failed to copy: %s to %s", from.c_str(), to.c_str());
    errno = result == 2 ? ENOENT : result == 17 ? EEXIST : EIO;
    return -1;
  }
  if (updateCache) {
    (void)cache.InsertCopy(cache.map.NextCacheTransId(), ends.fromUri, ends.toUri, false, 0);
    if (flags & kSpCreateRequested)
      (void)cache.map.SetNeedsCreateSynchronization(ends.fromUri, cache.map.NextCacheTransId(), false);
  }
  errno = saved;
  return 0;
}

int AZClientFS::DeleteMovedSource(const std::string& fromUri, const std::string& toUri,
                                  const std::shared_ptr<CloudClient>& sourceClient,
                                  const std::shared_ptr<CloudClient>&) {
  const CLOUDURI source = ParseUri(fromUri.c_str());
  queue_->Cancel(source, false, false);
  if (AZClientFileOps::Rm(std::static_pointer_cast<AZClient>(sourceClient), source, 0) == 0) return 0;
  // The copy stays: both names are there now.
  CloudLogPrintf(LOG_ERROR, "Failed to remove original %s during move", fromUri.c_str());
  CommonCacheMetadata& cache = ObjectCache();
  (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, false, 0);
  errno = EIO;
  return -1;
}

int AZClientFS::CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return AZClientFileOps::CreateEmptyFile(std::static_pointer_cast<AZClient>(client), uri, false);
}

int AZClientFS::RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return AZClientFileOps::Rm(std::static_pointer_cast<AZClient>(client), uri, 0);
}
