// Removal of one object (a file, a symbolic link, a name of a hard link).
// It is logical first: the metadata cache forgets the object at once and
// the deleted-objects queue deletes it shortly after. Objects the cloud's
// part deletes at once (S3's lock files on buckets with conditional
// writes) go before the call returns, so that the next O_EXCL create finds
// the key free. Link names go through ObjectLinkOps.cpp.
#include <errno.h>

#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/CloudLog.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

int ObjectClientFS::remoteRm(const char* path, int flags) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  if (CheckPathParts(uri.c_str()) != 0) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!uri.empty() && uri.back() == '/') {
    if (fileType(uri.c_str(), false)) {
      errno = EISDIR;
    } else {
      CloudLogPrintf(LOG_DEBUG, "Attempted to delete non-existent directory object %s.", uri.c_str());
      errno = ENOENT;
    }
    return -1;
  }
  CloudLogPrintf(LOG_TRACE, "remoteRm %s", path);
  const CLOUDURI s = ParseUri(uri.c_str());
  std::shared_ptr<CloudClient> client = CloudClientToChange(uri, !NamesABucket(s));
  if (!client) return -1;
  CommonCacheMetadata& cache = ObjectCache();
  if (!(flags & kRmNoSync)) WriteCache::SynchronizeWait(s, SpPathKeys(&cache.map, uri));

  // Nothing to remove is an error, not a success: a name the cache holds
  // as missing or deleted is not queued. An undecided answer (EAGAIN) may
  // still name an object, so it goes on. After a move the cache already
  // holds the source as moved away, while its object is still there.
  StatInfoResult rec = cache.LookupStatInfo(uri, true, client, 0);
  if (!rec.record && !(flags & kRmAfterMove) && (rec.flagsOrErrno == ENOENT || rec.flagsOrErrno == ENODATA)) {
    errno = ENOENT;
    return -1;
  }
  if (rec.record && rec.record->kind == CloudList::kDirectory) {
    errno = EISDIR;
    return -1;
  }
  errno = saved;
  const bool posix = PosixEnabledFor(client->credentials);
  // A symbolic link has no object of its own: a removal marker beside its
  // records takes it away.
  bool markedLink = false;

  if (cache.map.IsPosixEnabledForCredentials(client->credentials) && rec.record) {
    const int linkAnswer = RemoveLinkName(rec, s, uri, client, posix, &markedLink);
    if (linkAnswer != 1) {
      if (linkAnswer == 0) errno = saved;
      return linkAnswer;
    }
  }

  rec.record.reset();
  CloudLogPrintf(LOG_TRACE, "remoteRm Starting request for %s", uri.c_str());
  // A file still open here (or closed and still going up) would bring the
  // name back when its upload ends.
  if (!(flags & kRmAfterMove))
    if (WriteCache* uploads = WriteCache::Existing()) uploads->DiscardUploads(s);
  (void)cache.map.DeleteObject(cache.map.NextCacheTransId(), uri, kFormAsGiven, kDeletedByAction,
                               (flags & kRmAfterMove) ? 4 : 0);
  // The attribute records of the name go too, or a later entry of the
  // same name would take them on.
  if (posix) {
    cache.InsertAttributeEntry(uri, s, AttributeChange{}, "deleted", "", "");
    TouchParentMTime(uri);
  }
  errno = saved;
  if (markedLink) return 0;
  if (DeletesAtOnce(*client, uri)) {
    WriteCache::SynchronizeWait(s, SpPathKeys(&cache.map, uri));
    CloudLogPrintf(LOG_TRACE, "remoteRm using synchronous delete for %s", uri.c_str());
    if (DeleteObjectNow(client, s, cache.GetObjectFlags(uri, client)) != 0) {
      // The lock file is still in the bucket: saying it went would make
      // every later exclusive create of it fail.
      (void)cache.map.MakeExpired(cache.map.NextCacheTransId(), uri, kFormAsGiven);
      errno = EIO;
      return -1;
    }
    return 0;
  }
  queue_->Push(s, false);
  return 0;
}

void ObjectClientFS::SettleQueuedDelete(const char* path) {
  // The close of the removed file deletes what its flush stores.
  queue_->Cancel(ParseUri(path), false, false);
}
