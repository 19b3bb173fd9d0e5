// Rename and move on an object store. A bucket has no rename: a file moves
// by a server-side copy to the new key (the cloud's CopyObject) and the
// removal of the old one, a directory by rebuilding its tree under the new
// prefix (the shared tree move), and links through the metadata cache's
// link operations. Every step keeps the metadata cache in line with the
// bucket; nothing is rolled back after a failure, except a copy whose
// source the cloud could not delete (DeleteMovedSource).
#include <errno.h>

#include "clientfs/RemoteClientFSCommon.h"
#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/CloudLog.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/MetadataMapAdaptors.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

namespace {

bool EndsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

std::string WithSlash(std::string path) {
  if (!EndsWithSlash(path)) path += '/';
  return path;
}

bool IsHardLinkFamily(char kind) { return CloudList::IsHardLinkName(kind) || CloudList::IsHardLinkOriginal(kind); }

bool IsLinkFamily(char kind) { return kind == CloudList::kSymlink || IsHardLinkFamily(kind); }

}  // namespace

int ObjectClientFS::copyFile(const std::string& from, const std::string& to, int64_t) {
  return CopyObject(from, to, true, false);
}

void ObjectClientFS::WaitWhileEitherIsBusy(const CLOUDURI& source, const std::string& fromUri,
                                           const CLOUDURI& destination, const std::string& toUri) {
  CommonCacheMetadata& cache = ObjectCache();
  WriteCache::Instance()->SynchronizeWait(source, SpPathKeys(&cache.map, fromUri));
  WriteCache::Instance()->SynchronizeWait(destination, SpPathKeys(&cache.map, toUri));
}

bool ObjectClientFS::BeginCopy(const std::string& from, const std::string& to, CopyEnds* ends) {
  if (from.empty() || to.empty()) {
    errno = EINVAL;
    return false;
  }
  ends->fromUri = ToUriString(from.c_str());
  ends->toUri = ToUriString(to.c_str());
  ends->source = ParseUri(ends->fromUri.c_str());
  ends->destination = ParseUri(ends->toUri.c_str());
  WaitWhileEitherIsBusy(ends->source, ends->fromUri, ends->destination, ends->toUri);
  ends->sourceClient = CloudClientFor(ends->fromUri, false);
  ends->destinationClient = CloudClientFor(ends->toUri, false);
  if (!ends->sourceClient || !ends->destinationClient) {
    errno = ENOENT;
    return false;
  }
  ends->directory = EndsWithSlash(ends->fromUri);
  if (ends->directory != EndsWithSlash(ends->toUri)) {
    CloudLogPrintf(LOG_DEBUG, "Invalid to call API copy object with non-matching suffixes for source %s and dest %s",
                   from.c_str(), to.c_str());
    errno = ENOSYS;
    return false;
  }
  return true;
}

void ObjectClientFS::RefreshMovedAttributes(const std::shared_ptr<CloudClient>& client, const std::string& path,
                                            uint64_t inode) {
  CommonCacheMetadata& cache = ObjectCache();
  if (!client || !cache.map.IsPosixEnabledForCredentials(client->credentials)) return;
  StatInfoResult r = cache.LookupStatInfo(path, false, client, 0);
  const CloudList::TransportStat* stat = r.record ? r.record->GetStat() : nullptr;
  if (!stat) return;
  SpPathKeys keys(&cache.map, path);
  keys.SetMode(static_cast<int32_t>(stat->mode));
  keys.KeepInodeNumber(inode);
  cache.UpdateAttributesForPath(path, client, "", "", "");
}

uint64_t ObjectClientFS::InodeBeforeMove(const std::string& uri, const std::shared_ptr<CloudClient>& client) {
  if (!client || !PosixEnabledFor(client->credentials)) return 0;
  StatInfoResult r = ObjectCache().GetStatInfo(uri, client, 0);
  return r.record ? InodeNumberOf(*r.record) : 0;
}

int ObjectClientFS::move(const std::string& from, const std::string& to, int, bool updateCache, bool noReplace) {
  const int saved = errno;
  const std::string fromUri = ToUriString(from.c_str());
  const std::string toUri = ToUriString(to.c_str());
  if (int copied = CopyObject(from, to, false, noReplace); copied != 0) return copied;
  // A moved file keeps the number it showed, where its attributes can
  // hold it: read once the copy found the source settled.
  std::shared_ptr<CloudClient> sourceClient = CloudClientFor(fromUri, false);
  std::shared_ptr<CloudClient> destinationClient = CloudClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    errno = ENOENT;
    return -1;
  }
  const uint64_t inode = InodeBeforeMove(fromUri, sourceClient);
  CommonCacheMetadata& cache = ObjectCache();
  const bool directory = EndsWithSlash(from);
  if (!directory && DeleteMovedSource(fromUri, toUri, sourceClient, destinationClient) != 0) return -1;
  if (updateCache) (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, !directory, 0);
  // The copy landed: a source left behind by a failed queued removal is
  // not worth failing the rename for.
  if (!directory) (void)remoteRm(from.c_str(), kRmAfterMove);
  RefreshMovedAttributes(destinationClient, toUri, inode);
  if (PosixEnabledFor(destinationClient->credentials)) TouchParentMTime(toUri);
  if (PosixEnabledFor(sourceClient->credentials)) TouchParentMTime(fromUri);
  errno = saved;
  return 0;
}

int ObjectClientFS::MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to) {
  const int saved = errno;
  const std::string& from = record->path;
  const std::string toUri = ToUriString(to.c_str());
  std::shared_ptr<CloudClient> sourceClient = CloudClientFor(from, false);
  std::shared_ptr<CloudClient> destinationClient = CloudClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    errno = ENOENT;
    return -1;
  }
  const CLOUDURI source = ParseUri(from.c_str());
  const CLOUDURI destination = ParseUri(toUri.c_str());
  CommonCacheMetadata& cache = ObjectCache();
  const LinkObjectCall create = LinkObjectCreator();
  const LinkObjectCall remove = LinkObjectRemover();
  const auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(record.get());
  const std::string target = link ? link->target : std::string();
  const char kind = record->kind;

  if (IsHardLinkFamily(kind)) {
    // A hard link's names share one original: they cannot span buckets.
    if (source.account != destination.account || source.bucket != destination.bucket) {
      errno = EOPNOTSUPP;
      return -1;
    }
    if (CloudList::IsHardLinkName(kind)) {
      // The name's target is its original's key.
      if (!cache.RenameLinkEntry(source, from, target, toUri, sourceClient, create, remove)) return -1;
      errno = saved;
      return 0;
    }
    if (kind == CloudList::kOriginalFile && CopyObject(from, toUri, true, false) == -1) return -1;
    std::string newKey = destination.prefix + destination.name;
    if (newKey.empty() || newKey[0] != '/') newKey = "/" + newKey;
    const auto [dataDestination, status] = cache.MoveHardLinkOriginal(source, from, sourceClient, newKey, create, remove);
    (void)dataDestination;
    if (status != 0) {
      errno = status;
      return -1;
    }
    if (kind == CloudList::kOriginalFile) (void)remoteRm(from.c_str(), kRmAfterMove);
    errno = saved;
    return 0;
  }

  // A symbolic link is made anew at the destination, in any bucket.
  errno = saved;
  if (!cache.CreateSymlinkEntry(destination, toUri, target, destinationClient, record->GetStat(), create, remove))
    return -1;
  if (PosixEnabledFor(destinationClient->credentials)) {
    RefreshMovedAttributes(destinationClient, toUri,
                           PosixEnabledFor(sourceClient->credentials) ? InodeNumberOf(*record) : 0);
    TouchParentMTime(toUri);
  }
  if (cache.ProcessSingleAttributeObjects(source, sourceClient, 1, create)) {
    (void)MetadataCacheDeleteObject(cache.map, cache.map.NextCacheTransId(), from, 3, 4, 0);
    // The old name's attribute records go with it, as a removed name's do.
    if (PosixEnabledFor(sourceClient->credentials)) {
      cache.InsertAttributeEntry(from, source, AttributeChange{}, "deleted", "", "");
      TouchParentMTime(from);
    }
  } else {
    // A link without attribute objects of its own is removed as any
    // object is; left alone it would stay beside its new name.
    (void)remoteRm(from.c_str(), kRmAfterMove);
  }
  errno = saved;
  return 0;
}

int64_t ObjectClientFS::MoveTreeRecurse(const std::string& from, const std::string& to) {
  std::shared_ptr<CloudClient> source = CloudClientFor(from, false);
  if (!source || !CloudClientFor(to, false)) {
    errno = EINVAL;
    return -1;
  }
  CommonCacheMetadata& cache = ObjectCache();
  const RemoteClientFSCommon::DirLister list = [&cache, source](const std::string& path,
                                                                CloudList::RecordList* records) {
    auto listed = cache.GetDirEntriesWithFetch(path, source, 0);
    if (!listed.dirRecord) return -1;
    *records = std::move(listed.entries);
    return 0;
  };
  return RemoteClientFSCommon::MoveTree(
      from, to, *this, list,
      [this](const CloudList::RecordPtr& record, const std::string& destination) {
        return MoveLinkEntry(record, destination);
      });
}

int64_t ObjectClientFS::MoveDirectoryTree(const std::string& from, const std::string& to) {
  const int saved = errno;
  const int64_t moved = MoveTreeRecurse(from, to);
  if (moved >= 0) {
    errno = saved;
    return moved;
  }
  const int error = errno;
  if (moved < -1) CloudLogPrintf(LOG_ERROR, "%d Files were moved before error encountered", static_cast<int>(-moved));
  errno = error;
  return 0;
}

int ObjectClientFS::rename(const char* from, const char* to, bool noReplace) {
  if (!from || !to || !from[0] || !to[0]) {
    errno = ENOENT;
    return -1;
  }
  const int saved = errno;
  std::string source = ToUriString(from);
  std::string destination = ToUriString(to);
  std::shared_ptr<CloudClient> sourceClient = CloudClientFor(source, false);
  std::shared_ptr<CloudClient> destinationClient = CloudClientFor(destination, false);
  if (!sourceClient || !destinationClient) {
    errno = ENOENT;
    return -1;
  }
  if (!CheckPathLimits(ParseUri(source.c_str())) || !CheckPathLimits(ParseUri(destination.c_str()))) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (!KeyIsUtf8(ParseUri(source.c_str())) || !KeyIsUtf8(ParseUri(destination.c_str()))) {
    errno = EILSEQ;
    return -1;
  }
  CommonCacheMetadata& cache = ObjectCache();
  WaitForCreate(WithSlash(source));
  StatInfoResult found = cache.GetStatInfo(source, sourceClient, StatSizeFromOpenWriters);
  if (!found.record) {
    errno = ENOENT;
    return -1;
  }
  if (source == destination) {
    errno = saved;
    return 0;
  }
  StatInfoResult existing = cache.GetStatInfo(destination, destinationClient, StatSizeFromOpenWriters);
  const CloudList::RecordPtr& target = existing.record;
  // Looked up anyway, so refused for every kind; the conditional copy
  // stays as the guard against a destination made meanwhile.
  if (noReplace && target) {
    errno = EEXIST;
    return -1;
  }

  // Removes an existing destination file first; false with its errno.
  auto removeExisting = [&] {
    if (remoteRm(to, 0) == 0 || errno == ENOENT) return true;
    CloudLogPrintf(LOG_DEBUG, "Failed to delete the destination file %s that already exists? errno %i",
                   destination.c_str(), errno);
    return false;
  };
  const CloudList::RecordPtr& record = found.record;
  if (record->kind != CloudList::kDirectory) {
    if (target && target->kind == CloudList::kDirectory) {
      CloudLogPrintf(LOG_DEBUG, "Can't move file from %s onto a directory %s", source.c_str(), destination.c_str());
      errno = EISDIR;
      return -1;
    }
    if (IsLinkFamily(record->kind)) {
      if (target && !removeExisting()) return -1;
      errno = saved;
      return MoveLinkEntry(record, destination);
    }
    // A plain destination is overwritten by the copy; a hard-link name
    // would keep pointing at its original.
    if (target && IsHardLinkFamily(target->kind) && !removeExisting()) return -1;
    errno = saved;
    return move(source, destination, 0, true, noReplace);
  }

  source = WithSlash(source);
  destination = WithSlash(destination);
  if (destination.compare(0, source.size(), source) == 0) {
    CloudLogPrintf(LOG_DEBUG, "Can't move directory %s to a child of itself %s", source.c_str(), destination.c_str());
    errno = EINVAL;
    return -1;
  }
  if (target && target->kind != CloudList::kDirectory) {
    CloudLogPrintf(LOG_DEBUG, "The destination %s already exists as a file", destination.c_str());
    errno = ENOTDIR;
    return -1;
  }
  if (target && rmdir(to) != 0 && errno != ENOENT) {
    CloudLogPrintf(LOG_DEBUG, "Failed to delete the destination dir %s that already exists - perhaps not empty? errno %i",
                   destination.c_str(), errno);
    return -1;
  }
  if (MoveDirectoryTree(source, destination) == 0) return -1;
  errno = saved;
  return 0;
}
