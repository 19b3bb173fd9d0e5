// Removal of one object on S3 (a file, a symbolic link, a name of a hard
// link). It is logical first: the metadata cache forgets the object at
// once and the deleted-objects queue deletes it in a batch shortly after.
// Lock files (by extension) on buckets with conditional writes go before
// the call returns, so that the next O_EXCL create finds the key free.
// With POSIX handling, links keep their data in hidden-folder objects that
// the cache rewrites through the S3 object hooks.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientFileOps.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/s3/fs/S3DeletedObjectsQueue.h"
#include "cloud/s3/fs/S3ObjectHooks.h"
#include "common/CloudLog.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

namespace {

// The full URI text of a bucket-relative path of the location's bucket.
std::string InBucket(const CLOUDURI& location, const std::string& relative) {
  std::string text = location.scheme.empty() ? std::string("s3") : location.scheme;
  text += "://";
  if (!location.account.empty()) text += location.account + "/";
  text += location.bucket;
  if (relative.empty() || relative.front() != '/') text += '/';
  return text + relative;
}

}  // namespace

int S3ClientFS::remoteRm(const char* path, int flags) {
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
  std::shared_ptr<S3Client> client = ClientToChange(uri, !NamesABucket(s));
  if (!client) return -1;
  S3CachedMetadata& cache = Cache();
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
    const char kind = rec.record->kind;
    auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(rec.record.get());
    if (link && CloudList::IsHardLinkName(kind)) {
      if (S3RemoveHardLinkName(cache, s, uri, link->target, client) && posix) {
        SpPathKeys(&cache.map, InBucket(s, link->target)).TouchChange();
        TouchParentMTime(uri);
      }
      errno = saved;
      return 0;
    }
    if (link && kind == CloudList::kSymlink && !link->target.empty())
      markedLink = S3ProcessSingleAttributeObjects(cache, s, client, 1);
    auto* original = dynamic_cast<const CloudList::TransportRecordHardLink*>(rec.record.get());
    if (original && CloudList::IsHardLinkOriginal(kind)) {
      const std::string backLink = original->backLinks.empty() ? std::string() : original->backLinks.back();
      std::string copy;
      if (kind == CloudList::kOriginalFile && !backLink.empty()) {
        // The data moves to the other name before the original goes.
        copy = InBucket(s, backLink);
        if (copyFile(uri, copy, -1) != 0) return -1;
      }
      auto [destination, error] = S3MoveHardLinkOriginal(cache, s, uri, client, backLink);
      (void)destination;
      if (error != 0) {
        if (!copy.empty()) queue_->Push(ParseUri(copy.c_str()), false);
        errno = error;
        return -1;
      }
      if (!copy.empty() && posix) SpPathKeys(&cache.map, copy).TouchChange();
      if (kind == CloudList::kOriginalSymlink) {
        errno = saved;
        return 0;
      }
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
  if (client->credentials.write_condition && matchesWriteConditionPattern(uri)) {
    WriteCache::SynchronizeWait(s, SpPathKeys(&cache.map, uri));
    CloudLogPrintf(LOG_TRACE, "remoteRm using synchronous delete for %s", uri.c_str());
    if (S3ClientFileOps::Rm(client, s, cache.GetObjectFlags(uri, client)) != 0) {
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

void S3ClientFS::SettleQueuedDelete(const char* path) {
  // The close of the removed file deletes what its flush stores.
  queue_->Cancel(ParseUri(path), false, false);
}
