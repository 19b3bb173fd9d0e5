// Server-side copy and rename on S3. A bucket has no rename: a file moves
// by a server-side copy to the new key and the removal of the old one, a
// directory by rebuilding its tree under the new prefix (the shared tree
// move), and links through the metadata cache's link operations. Every
// step keeps the metadata cache in line with the bucket; nothing is rolled
// back after a failure.
#include <errno.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "clientfs/RemoteClientFSCommon.h"
#include "clientfs/RemoteCopyFileSystem.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/s3/fs/S3ObjectHooks.h"
#include "common/CloudLog.h"
#include "common/NamedThread.h"
#include "common/SharePersist/SpDirRecord.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/MetadataMapAdaptors.h"
#include "metadata/SpPathKeys.h"
#include "upload/S3CopyFileHandler.h"
#include "upload/WriteCache.h"

namespace {

bool EndsWithSlash(const std::string& path) { return !path.empty() && path.back() == '/'; }

std::string WithSlash(std::string path) {
  if (!EndsWithSlash(path)) path += '/';
  return path;
}

bool IsHardLinkFamily(char kind) { return CloudList::IsHardLinkName(kind) || CloudList::IsHardLinkOriginal(kind); }

bool IsLinkFamily(char kind) { return kind == CloudList::kSymlink || IsHardLinkFamily(kind); }

// Runs body on a thread of its own, or at once on the caller's when no
// thread can be made; what body writes is read after joining the thread
// returned (not joinable in the second case).
std::thread RunBeside(const char* name, const std::function<void()>& body) {
  try {
    return StartNamedThread(name, body);
  } catch (const std::system_error&) {
    body();
    return {};
  }
}

// The source's tags and ACL for a copy's clone, each read on a thread of
// its own while the copy runs. Some gateways answer every GET with a body
// only after the client's delayed acknowledgement (~40 ms): read one after
// another once the copy was done, these reads were a third of the time of
// a rename of a large file.
class CloneReads {
 public:
  CloneReads(const std::shared_ptr<S3Client>& destinationClient, const CLOUDURI& source,
             const std::shared_ptr<S3Client>& sourceClient) {
    tagsThread_ = RunBeside("s3_clone_tags", [this, destinationClient, source, sourceClient] {
      tags_ = destinationClient->ReadTagsToClone(source, sourceClient);
    });
    aclThread_ = RunBeside("s3_clone_acl", [this, destinationClient, source, sourceClient] {
      acl_ = destinationClient->ReadAclToClone(source, sourceClient);
    });
  }
  CloneReads(const CloneReads&) = delete;
  CloneReads& operator=(const CloneReads&) = delete;
  ~CloneReads() { Wait(); }

  // Returns once both reads are done. Only the thread that made this may
  // call it or the two below.
  void Wait() {
    if (tagsThread_.joinable()) tagsThread_.join();
    if (aclThread_.joinable()) aclThread_.join();
  }
  const S3CloneRead& Tags() {
    Wait();
    return tags_;
  }
  const S3CloneRead& Acl() {
    Wait();
    return acl_;
  }

 private:
  std::thread tagsThread_, aclThread_;
  S3CloneRead tags_, acl_;  // written by their threads, read after the joins
};

}  // namespace

int S3ClientFS::copyFile(const std::string& from, const std::string& to, int64_t) {
  return ServerCopy(from, to, 0, true, {}, false);
}

int S3ClientFS::ServerCopy(const std::string& from, const std::string& to, int, bool updateCache,
                           const std::vector<std::pair<std::string, std::string>>& metadata, bool noReplace) {
  const int saved = errno;
  const bool writeCondition = matchesWriteConditionPattern(to);
  const std::string fromUri = ToUriString(from.c_str());
  const std::string toUri = ToUriString(to.c_str());
  const CLOUDURI source = ParseUri(fromUri.c_str());
  const CLOUDURI destination = ParseUri(toUri.c_str());
  if (IsBucketRoot(source) || IsBucketRoot(destination)) {
    CloudLogPrintf(LOG_TRACE, "Invalid to call API copy object for non-objects. source %s and dest %s",
                   from.c_str(), to.c_str());
    errno = ENOSYS;
    return -1;
  }
  S3CachedMetadata& cache = Cache();
  WaitWhileEitherIsBusy(source, fromUri, destination, toUri);

  std::shared_ptr<S3Client> sourceClient = ClientFor(fromUri, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    CloudLogPrintf(LOG_WARNING, "Clients for specified buckets not available");
    errno = EINVAL;
    return -1;
  }
  if (!CheckPathLimits(source) || !CheckPathLimits(destination)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  if (EndsWithSlash(from) != EndsWithSlash(to)) {
    CloudLogPrintf(LOG_DEBUG, "Invalid to call API copy object with non-matching suffixes for source %s and dest %s",
                   from.c_str(), to.c_str());
    errno = ENOSYS;
    return -1;
  }
  if (!CanCopyBetween(fromUri.c_str(), toUri.c_str())) {
    errno = EXDEV;
    return -1;
  }
  uint64_t size = 0;
  if (cache.GetObjectSize(fromUri, sourceClient, &size) != 0) size = 0;
  uint32_t objectFlags = 0;
  (void)cache.TestObjectFlags(fromUri, sourceClient, &objectFlags);
  queue_->Cancel(destination, false, false);

  // Without conditional writes the destination is overwritten, whatever
  // the caller asked.
  const bool effectiveNoReplace = (noReplace || writeCondition) && destinationClient->credentials.write_condition;
  // A Corvex server first gets one CopyObject for the whole object; if
  // that fails, the normal copy follows once.
  const int attempts = destinationClient->credentials.server_type == Credentials::kCorvex ? 2 : 1;
  RemoteCopyFileSystem copyFileSystem(this);
  int lastError = EIO;
  bool copied = false;
  std::optional<CloneReads> clone;
  for (int attempt = 0; attempt < attempts && !copied; ++attempt) {
    const bool flat = attempts == 2 && attempt == 0;
    S3CopyFileHandler handler(&copyFileSystem, sourceClient, source, destination, size, objectFlags, metadata,
                              false, effectiveNoReplace, flat);
    if (int check = CheckCopySource(handler, destinationClient, from, to, saved); check != 0) return check;
    // A directory without its object whose destination marker was made:
    // there is no object to copy.
    if (handler.Failed()) {
      copied = true;
      break;
    }
    if (!clone) {
      clone.emplace(destinationClient, source, sourceClient);
      // A copy onto itself (new metadata) may lose the tags it is to keep:
      // they are read before it starts.
      if (fromUri == toUri) clone->Wait();
    }
    const int result = handler.Start(destinationClient);
    if (result == 0) {
      copied = true;
    } else {
      lastError = result > 0 ? result : (handler.ErrorCode() != 0 ? handler.ErrorCode() : EIO);
    }
  }
  if (!copied) {
    if (lastError != EEXIST) CloudLogPrintf(LOG_ERROR, "Failed to copy: %s to %s", from.c_str(), to.c_str());
    errno = lastError;
    return -1;
  }

  if (objectFlags & kSpCreateRequested)
    (void)cache.map.SetNeedsCreateSynchronization(fromUri, cache.map.NextCacheTransId(), false);
  if (!clone) clone.emplace(destinationClient, source, sourceClient);
  if (destinationClient->WriteClonedTags(destination, clone->Tags()) != 0)
    CloudLogPrintf(LOG_WARNING, "Failed to clone tags for %s to %s", from.c_str(), to.c_str());
  if (destinationClient->WriteClonedAcl(source, destination, clone->Acl()) != 0)
    CloudLogPrintf(LOG_WARNING, "Failed to clone ACL for %s to %s", from.c_str(), to.c_str());
  if (updateCache) (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, false, 0);
  errno = saved;
  return 0;
}

void S3ClientFS::WaitWhileEitherIsBusy(const CLOUDURI& source, const std::string& fromUri,
                                       const CLOUDURI& destination, const std::string& toUri) {
  WriteCache::Instance()->SynchronizeWait(source, SpPathKeys(&Cache().map, fromUri));
  WriteCache::Instance()->SynchronizeWait(destination, SpPathKeys(&Cache().map, toUri));
}

int S3ClientFS::CheckCopySource(S3CopyFileHandler& handler, const std::shared_ptr<S3Client>& destination,
                                const std::string& from, const std::string& to, int savedErrno) {
  if (!handler.Failed()) return 0;
  if (handler.ErrorCode() != ENOENT) {
    errno = handler.ErrorCode() != 0 ? handler.ErrorCode() : EIO;
    return -1;
  }
  if (!EndsWithSlash(from)) {
    errno = ENOENT;
    return -1;
  }
  // A directory that exists only as a prefix of its objects.
  if (!fileType(from.c_str(), false)) {
    errno = handler.ErrorCode();
    return -1;
  }
  if (!destination->credentials.directory_markers) return -2;
  (void)mkdir(to.c_str(), 0);
  errno = savedErrno;
  return 0;
}

void S3ClientFS::RefreshMovedAttributes(const std::shared_ptr<S3Client>& client, const std::string& path,
                                        uint64_t inode) {
  S3CachedMetadata& cache = Cache();
  if (!client || !cache.map.IsPosixEnabledForCredentials(client->credentials)) return;
  StatInfoResult r = cache.LookupStatInfo(path, false, client, 0);
  const CloudList::TransportStat* stat = r.record ? r.record->GetStat() : nullptr;
  if (!stat) return;
  SpPathKeys keys(&cache.map, path);
  keys.SetMode(static_cast<int32_t>(stat->mode));
  keys.KeepInodeNumber(inode);
  cache.UpdateAttributesForPath(path, client, "", "", "");
}

uint64_t S3ClientFS::InodeBeforeMove(const std::string& uri, const std::shared_ptr<S3Client>& client) {
  if (!client || !PosixEnabledFor(client->credentials)) return 0;
  StatInfoResult r = Cache().GetStatInfo(uri, client, 0);
  return r.record ? InodeNumberOf(*r.record) : 0;
}

int S3ClientFS::move(const std::string& from, const std::string& to, int, bool updateCache, bool noReplace) {
  const int saved = errno;
  const std::string fromUri = ToUriString(from.c_str());
  const std::string toUri = ToUriString(to.c_str());
  if (int copied = ServerCopy(from, to, 0, false, {}, noReplace); copied != 0) return copied;
  // A moved file keeps the number it showed, where its attributes can
  // hold it: read once the copy found the source settled.
  std::shared_ptr<S3Client> sourceClient = ClientFor(fromUri, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    errno = ENOENT;
    return -1;
  }
  const uint64_t inode = InodeBeforeMove(fromUri, sourceClient);
  S3CachedMetadata& cache = Cache();
  const bool directory = EndsWithSlash(from);
  if (updateCache) (void)cache.InsertCopy(cache.map.NextCacheTransId(), fromUri, toUri, !directory, 0);
  // The copy landed: a source left behind by a failed removal is not
  // worth failing the rename for.
  if (!directory) (void)remoteRm(from.c_str(), kRmAfterMove);
  RefreshMovedAttributes(destinationClient, toUri, inode);
  if (PosixEnabledFor(destinationClient->credentials)) TouchParentMTime(toUri);
  if (PosixEnabledFor(sourceClient->credentials)) TouchParentMTime(fromUri);
  errno = saved;
  return 0;
}

int S3ClientFS::MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to) {
  const int saved = errno;
  const std::string& from = record->path;
  const std::string toUri = ToUriString(to.c_str());
  std::shared_ptr<S3Client> sourceClient = ClientFor(from, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(toUri, false);
  if (!sourceClient || !destinationClient) {
    errno = ENOENT;
    return -1;
  }
  const CLOUDURI source = ParseUri(from.c_str());
  const CLOUDURI destination = ParseUri(toUri.c_str());
  S3CachedMetadata& cache = Cache();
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
      if (!S3RenameLinkEntry(cache, source, from, target, toUri, sourceClient)) return -1;
      errno = saved;
      return 0;
    }
    if (kind == CloudList::kOriginalFile && ServerCopy(from, toUri, 0, true, {}, false) == -1) return -1;
    std::string newKey = destination.prefix + destination.name;
    if (newKey.empty() || newKey[0] != '/') newKey = "/" + newKey;
    const auto [dataDestination, status] = S3MoveHardLinkOriginal(cache, source, from, sourceClient, newKey);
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
  if (!S3CreateSymlinkEntry(cache, destination, toUri, target, destinationClient, record->GetStat())) return -1;
  if (PosixEnabledFor(destinationClient->credentials)) {
    RefreshMovedAttributes(destinationClient, toUri, PosixEnabledFor(sourceClient->credentials) ? InodeNumberOf(*record) : 0);
    TouchParentMTime(toUri);
  }
  if (S3ProcessSingleAttributeObjects(cache, source, sourceClient, 1)) {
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

int64_t S3ClientFS::MoveTreeRecurse(const std::string& from, const std::string& to) {
  return RemoteClientFSCommon::MoveTreeParallel<S3ClientManager, S3Client>(
      from, to, Manager(), Cache(), *this,
      [this](const CloudList::RecordPtr& record, const std::string& destination) {
        return MoveLinkEntry(record, destination);
      });
}

int64_t S3ClientFS::MoveDirectoryTree(const std::string& from, const std::string& to) {
  const int saved = errno;
  const int64_t moved = MoveTreeRecurse(std::string(from), std::string(to));
  if (moved >= 0) {
    errno = saved;
    return moved;
  }
  if (moved < -1) CloudLogPrintf(LOG_ERROR, "%d Files were moved before error encountered", static_cast<int>(-moved));
  return 0;
}

int S3ClientFS::rename(const char* from, const char* to, bool noReplace) {
  if (!from || !to || !from[0] || !to[0]) {
    errno = ENOENT;
    return -1;
  }
  const int saved = errno;
  std::string source = ToUriString(from);
  std::string destination = ToUriString(to);
  std::shared_ptr<S3Client> sourceClient = ClientFor(source, false);
  std::shared_ptr<S3Client> destinationClient = ClientFor(destination, false);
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
  S3CachedMetadata& cache = Cache();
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
