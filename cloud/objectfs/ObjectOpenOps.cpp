// Opening objects: remoteOpen decides from
// the metadata cache whether the name exists, is a directory, may be
// created and when its empty object is written; physicalOpen makes the
// file object: a RemoteFile for reading, a CloudClientWriteFile for
// writing, whose upload creates the object at the first flush or close.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "clientfs/CloudClientWriteFile.h"
#include "clientfs/RemoteFile.h"
#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectNameLookup.h"
#include "common/CloudLog.h"
#include "common/SharePersist/SpRecordTracking.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/SpPathKeys.h"
#include "upload/WriteCache.h"

namespace {

bool EndsWithSlash(const std::string& text) { return !text.empty() && text.back() == '/'; }

// The directory part of a URI text: up to its last "/", which is kept
// out; empty when there is none.
std::string DirectoryOf(const std::string& uri) {
  size_t slash = uri.rfind('/');
  return slash == std::string::npos ? std::string() : uri.substr(0, slash);
}

}  // namespace

std::unique_ptr<ClientFile> ObjectClientFS::remoteOpen(const char* path, int flags, mode_t mode, int options) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    errno = EISDIR;
    return nullptr;
  }
  const CLOUDURI cu = ParseUri(uri.c_str());
  if (!CheckPathLimits(cu)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  if (!KeyIsUtf8(cu)) {
    errno = EILSEQ;
    return nullptr;
  }
  CommonCacheMetadata& cache = ObjectCache();
  uint32_t lookupFlags = StatSizeFromOpenWriters;
  if (!(options & kOpenNoSync)) {
    CloudLogPrintf(LOG_TRACE, "remoteOpen SyncUri started %s", uri.c_str());
    WriteCache::Instance()->SynchronizeWait(cu, SpPathKeys(&cache.map, uri));
    CloudLogPrintf(LOG_TRACE, "remoteOpen SyncUri ended %s", uri.c_str());
    lookupFlags = StatNoPendingSize;
  }

  StatInfoResult r = LookupFileOrFolder(cache, uri, client, lookupFlags);
  // An open that keeps what is there (O_CREAT without O_TRUNC: ">>", a
  // write at an offset) over a name the stored listing holds absent asks
  // the bucket: another client may have made the object since the
  // listing, and taking it for a new file would replace the object.
  if (!r.record && r.flagsOrErrno == ENOENT && (flags & O_CREAT) && !(flags & (O_TRUNC | O_EXCL)))
    r = LookupFileOrFolder(cache, uri, client, lookupFlags | StatSkipStore);
  const bool undecided = !r.record && r.flagsOrErrno == EAGAIN;
  const bool exists = r.record || undecided;
  const bool createExclusive = (flags & O_CREAT) && (flags & O_EXCL);
  if (EndsWithSlash(uri) || cu.name.empty() || (r.record && r.record->kind == CloudList::kDirectory) || undecided) {
    errno = createExclusive && exists ? EEXIST : EISDIR;
    return nullptr;
  }
  if (flags & (O_DIRECTORY | O_PATH)) {
    errno = r.record ? ENOTDIR : AbsentOrFailure(r.flagsOrErrno);
    return nullptr;
  }
  const bool readOnly = (flags & O_ACCMODE) == O_RDONLY;
  const bool existedBefore = r.record != nullptr;
  // Folders the new name brings into being get a mode of their own, as a
  // mkdir -p before it would have given them; otherwise they show none.
  std::vector<std::string> madeOnTheWay;
  if (!existedBefore && (flags & O_CREAT) && PosixEnabledFor(client->credentials))
    madeOnTheWay = FoldersMissingAbove(uri);

  if (existedBefore) {
    if (createExclusive) {
      errno = EEXIST;
      return nullptr;
    }
    flags &= ~O_CREAT;
  } else {
    // A creating open over a lookup that failed would take an object that
    // may well exist for an absent one, and truncate it. A refused lookup
    // (EACCES) still goes on: a bucket may let its users write but not read.
    const int lookupFailure = AbsentOrFailure(r.flagsOrErrno);
    if (lookupFailure != ENOENT && lookupFailure != EACCES) {
      errno = lookupFailure;
      return nullptr;
    }
    // A new file in a bucket the server does not have would only fail at
    // its upload, after the program's close had answered success.
    if ((flags & O_CREAT) && lookupFailure == ENOENT && client->BucketExists() == false) {
      errno = ENOENT;
      return nullptr;
    }
    const bool writeCondition = CreatesUnderWriteCondition(*client, uri, flags);
    if ((readOnly && (flags & O_CREAT)) || writeCondition) {
      CloudLogPrintf(LOG_TRACE, "remoteOpen Creating empty file %s matchesWriteConditionPattern %d", uri.c_str(),
                     writeCondition ? 1 : 0);
      const int beforeCreate = errno;
      queue_->Cancel(cu, false, true);
      (void)cache.map.AddFileEntry(cache.map.NextCacheTransId(),
                                   CloudList::MakeTransportRecord(CloudList::kFile, uri, "", "", 0, 0), nullptr,
                                   kOriginLocal);
      if (CreateEmptyObject(client, cu, writeCondition) != 0) {
        const int failure = errno;
        CloudLogPrintf(LOG_TRACE, "remoteOpen Creating empty file %s failed with errno:%d", uri.c_str(), failure);
        if (failure == EEXIST) {
          if (flags & O_EXCL) {
            // Another process won the name: learn its object from the bucket.
            (void)cache.GetStatInfo(uri, client, StatSkipStore);
            errno = failure;
            return nullptr;
          }
          errno = beforeCreate;  // created meanwhile by someone else: open it
        } else {
          // The record put in before the request names an object that
          // does not exist: take it back out.
          (void)cache.map.DeleteObject(cache.map.NextCacheTransId(), uri, kFormAsGiven, kDeletedByAction,
                                       kOriginLocal);
          errno = failure;
          return nullptr;
        }
      }
    } else if (readOnly || !(flags & O_CREAT)) {
      errno = AbsentOrFailure(r.flagsOrErrno);
      return nullptr;
    } else if (!(options & kOpenKeepPlaceholders)) {
      // Created when the file is first uploaded; until then the placeholder
      // makes the name visible to stat and listings.
      CloudLogPrintf(LOG_TRACE, "remoteOpen going to create a new file %s", uri.c_str());
      queue_->Cancel(cu, false, true);
      (void)cache.map.AddFilePlaceHolderEntry(cache.map.NextCacheTransId(), uri, true, kOriginLocal);
    }
  }

  errno = saved;
  const int openFlags = existedBefore ? flags : flags | O_TRUNC;
  const uint64_t size = r.record ? r.record->size : 0;
  std::unique_ptr<ClientFile> file = physicalOpen(uri, size, openFlags, mode, options);
  const int opened = errno;
  if (file && !readOnly && !(openFlags & O_CREAT) && !(options & kOpenKeepPlaceholders)) {
    queue_->Cancel(cu, false, false);
    (void)cache.map.AddFilePlaceHolderEntry(cache.map.NextCacheTransId(), uri, false, kOriginLocal);
  }
  if (file && !existedBefore && PosixEnabledFor(client->credentials)) {
    NFSSetAttrib change;
    change.mode = static_cast<int32_t>(mode);
    change.uid = static_cast<int32_t>(geteuid());
    change.gid = static_cast<int32_t>(getegid());
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    change.mtimeSeconds = now.tv_sec;
    change.mtimeNanoseconds = static_cast<uint32_t>(now.tv_nsec);
    (void)setAttr(uri.c_str(), change);
    TouchMTime(DirectoryOf(uri));
    SetMadeOnTheWay(madeOnTheWay);
  }
  errno = opened;
  return file;
}

std::unique_ptr<ClientFile> ObjectClientFS::physicalOpen(const std::string& path, uint64_t size, int flags,
                                                     mode_t mode, int options) {
  CloudLogPrintf(LOG_ACCESS, "%s open() mode:%o, flags:%o size:%lu", path.c_str(), static_cast<unsigned>(mode),
                 static_cast<unsigned>(flags), static_cast<unsigned long>(size));
  if (EndsWithSlash(path)) {
    errno = EPERM;
    return nullptr;
  }
  std::shared_ptr<CloudClient> client = CloudClientFor(path, false);
  if (!client) {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t recordFlags = 0;
  (void)ObjectCache().TestObjectFlags(path, client, &recordFlags);
  const int access = flags & O_ACCMODE;
  if ((flags & O_PATH) || access == O_RDONLY) {
    auto file = std::make_unique<RemoteFile>(path, size, flags, this, ReadFileCloud(), recordFlags, 0);
    if (IsTrackedPath(path.c_str()))
      CloudLogPrintf(LOG_DEBUG, "Tracking item %s When ObjectClientFS::remoteOpen read-only RemoteFile access o%o  \n",
                     path.c_str(), static_cast<unsigned>(flags));
    return file;
  }
  if (access == O_ACCMODE) {
    errno = EINVAL;
    return nullptr;
  }
  uint32_t uploadOptions = 0;
  if (flags & O_TRUNC) uploadOptions |= CloudClientWriteFile::kStartEmpty;
  if (flags & (O_SYNC | O_DSYNC)) uploadOptions |= CloudClientWriteFile::kSynchronous;
  auto keys = std::make_shared<SpPathKeys>(MetadataMap(), path);
  auto file = std::make_unique<CloudClientWriteFile>(path, size, MakeWriteFileCloud(client), flags,
                                                     this, uploadOptions, std::move(keys), options);
  if (IsTrackedPath(path.c_str()))
    CloudLogPrintf(LOG_DEBUG, "Tracking item %s When ObjectClientFS::remoteOpen CloudClientWriteFile access o%o \n",
                   path.c_str(), static_cast<unsigned>(flags));
  return file;
}
