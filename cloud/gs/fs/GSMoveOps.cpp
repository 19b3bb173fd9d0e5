// Server-side copy and move on GCS: a rewrite carrying the object's cached
// metadata, and the link objects of the cache's link operations. rename,
// move and the links are the shared ones (cloud/objectfs/).
#include <errno.h>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSMetaRecord.h"
#include "cloud/gs/client/GSOps.h"
#include "cloud/gs/fs/GSClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SpDirRecord.h"
#include "metacache/GSCachedMetadata.h"
#include "metadata/MetadataMapAdaptors.h"

bool GSClientFS::CachedObjectMetadata(const std::string& uri, const std::shared_ptr<CloudClient>& client,
                                      tavo::gs::ObjectMetadata* metadata) {
  CommonCacheMetadata& cache = ObjectCache();
  StatInfoResult r = cache.GetStatInfo(uri, client, 0);
  auto* record = dynamic_cast<const GSMetaRecord*>(r.record.get());
  if (record && record->fullProjection) {
    *metadata = record->metadata;
    return true;
  }
  // A record made here (an upload, a copy) carries no metadata, and one
  // from a folder listing no ACL: the server's object has both, and a copy
  // given no ACL gets the bucket's default. Expiring the record to look it
  // up again used to lose, now and then, the POSIX attributes a tree move
  // was carrying over.
  auto gsClient = std::static_pointer_cast<GSClient>(client);
  if (!gsClient || !gsClient->GetStorageClient()) {
    errno = EIO;
    return false;
  }
  tavo::gs::GsOutcome<tavo::gs::ObjectMetadata> read =
      ReadObjectMetadata(*gsClient, ParseUri(uri.c_str()), tavo::gs::Projection::Full);
  if (!read.ok()) {
    // The rewrite replaces the copy's metadata with what it carries: an
    // empty record would strip the user metadata and the POSIX pairs.
    CloudLogPrintf(LOG_ERROR, "Could not read the metadata of %s to copy it: %s", uri.c_str(),
                   read.error().Describe().c_str());
    errno = read.code() == tavo::gs::GsCode::NotFound ? ENOENT : EIO;
    return false;
  }
  *metadata = read.value();
  return true;
}

int GSClientFS::CopyObject(const std::string& from, const std::string& to, bool updateCache, bool noReplace) {
  const int saved = errno;
  CopyEnds ends;
  if (!BeginCopy(from, to, &ends)) return -1;
  tavo::gs::ObjectMetadata metadata;
  if (!ends.directory && !CachedObjectMetadata(ends.fromUri, ends.sourceClient, &metadata)) return -1;
  CommonCacheMetadata& cache = ObjectCache();
  const uint32_t flags = cache.GetObjectFlags(ends.fromUri, ends.sourceClient);
  // A deletion queued earlier for the name must not remove the new copy.
  queue_->Cancel(ends.destination, false, false);
  const auto& destinationClient = static_cast<const GSClient&>(*ends.destinationClient);
  const int result = GSOps::RemoteCopy(destinationClient.GetStorageClient(), destinationClient.GetRequestPayerOption(),
                                       ends.source, ends.destination, metadata, flags, noReplace);
  if (result == GSOps::kDestinationExists) {
    errno = EEXIST;
    return -1;
  }
  if (result != 0) {
    if (!ends.directory) {
      CloudLogPrintf(LOG_ERROR, "Failed to copy: %s to %s", from.c_str(), to.c_str());
      errno = EINVAL;
      return -1;
    }
    if (!fileType(ends.fromUri.c_str(), false)) {
      CloudLogPrintf(LOG_ERROR, "Source for copy does not exist: %s", from.c_str());
      errno = ENOENT;
      return -1;
    }
    const auto& sourceClient = static_cast<const GSClient&>(*ends.sourceClient);
    if (GSOps::DirMarkerExists(sourceClient.GetStorageClient(), sourceClient.GetRequestPayerOption(), ends.source)) {
      CloudLogPrintf(LOG_ERROR, "Failed to copy: %s to %s", from.c_str(), to.c_str());
      errno = EINVAL;
      return -1;
    }
    errno = saved;
    return -2;  // a directory without its object: nothing to copy
  }
  if (flags & kSpCreateRequested)
    (void)cache.map.SetNeedsCreateSynchronization(ends.fromUri, cache.map.NextCacheTransId(), false);
  if (updateCache) (void)cache.InsertCopy(cache.map.NextCacheTransId(), ends.fromUri, ends.toUri, false, 0);
  errno = saved;
  return 0;
}

int GSClientFS::DeleteMovedSource(const std::string& fromUri, const std::string& toUri,
                                  const std::shared_ptr<CloudClient>& sourceClient,
                                  const std::shared_ptr<CloudClient>& destinationClient) {
  const CLOUDURI source = ParseUri(fromUri.c_str());
  queue_->Cancel(source, false, false);
  if (GSOps::Rm(static_cast<const GSClient&>(*sourceClient), source, 0) >= 0) return 0;
  // A rename that fails must not leave the name twice: the copy goes again.
  CloudLogPrintf(LOG_ERROR, "Failed to remove original %s during move", fromUri.c_str());
  const CLOUDURI destination = ParseUri(toUri.c_str());
  queue_->Cancel(destination, false, false);
  if (GSOps::Rm(static_cast<const GSClient&>(*destinationClient), destination, 0) < 0) {
    CloudLogPrintf(LOG_ERROR, "Failed to remove clone %s after previous failure", toUri.c_str());
    CommonCacheMetadata& cache = ObjectCache();
    (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, false, 0);
  }
  errno = EINVAL;
  return -1;
}

int GSClientFS::CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return GSOps::CreateEmptyFile(static_cast<const GSClient&>(*client), uri, false);
}

int GSClientFS::RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return GSOps::Rm(static_cast<const GSClient&>(*client), uri, 0) >= 0 ? 0 : -1;
}
