// Symbolic and hard links on S3, only in buckets with POSIX handling: the
// metadata cache writes their hidden-folder objects through the S3 object
// hooks and keeps their records.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectNameLookup.h"
#include "cloud/s3/fs/S3ObjectHooks.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/SpPathKeys.h"

// Failure is an empty string with errno set. Without hardLink only the symbolic link kinds are
// answered, as readlink(2) does; with it, hard link names and originals are accepted too, and
// *hardLink tells whether the path is a hard link name.
std::string S3ClientFS::readlink(const char* path, bool* hardLink) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) {
    errno = EINVAL;
    return "";
  }
  S3CachedMetadata& cache = Cache();
  if (!cache.map.IsPosixEnabledForCredentials(client->credentials)) {
    errno = EOPNOTSUPP;
    return "";
  }
  errno = saved;
  // A folder is no link (EINVAL below), also one that exists only as the
  // prefix of other objects: a path walk through it must not stop there.
  StatInfoResult r = LookupFileOrFolder(cache, uri, client, 0);
  // flagsOrErrno carries the error only when there is no record, so it is read as errno just in
  // this branch.
  if (!r.record) {
    errno = r.flagsOrErrno;
    return "";
  }
  const char kind = r.record->kind;
  const bool isName = CloudList::IsHardLinkName(kind);
  if (!isName && kind != CloudList::kSymlink && !CloudList::IsHardLinkOriginal(kind)) {
    errno = EINVAL;
    return "";
  }
  if (hardLink) {
    *hardLink = isName;
  } else if (kind != CloudList::kSymlink && kind != CloudList::kHardLinkSymlink &&
             kind != CloudList::kOriginalSymlink) {
    errno = EINVAL;
    return "";
  }
  // The target is stored only in symlink-type records, so a record of another type is refused
  // here. An original that is a plain file has no target to give, even when the caller passed
  // hardLink.
  auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(r.record.get());
  if (!link || kind == CloudList::kOriginalFile) {
    errno = EINVAL;
    return "";
  }
  errno = saved;
  return link->target;
}

// Checks run from cheap to costly: both paths are validated before any lookup, and the entry is
// created last. On success errno is put back to the caller's value.
bool S3ClientFS::link(const char* existing, const char* newPath) {
  const int saved = errno;
  const std::string existingUri = ToUriString(existing);
  std::shared_ptr<S3Client> existingClient = ClientFor(existingUri, false);
  if (!existingClient) {
    errno = ENOENT;
    return false;
  }
  if (!PosixEnabledFor(existingClient->credentials)) {
    errno = EOPNOTSUPP;
    return false;
  }
  // Each path needs at least two characters: "/" stops at its second character with EACCES, while
  // "/a" passes.
  if (!existing || !newPath || !existing[0] || !existing[1] || !newPath[0] || !newPath[1]) {
    errno = EACCES;
    return false;
  }
  const std::string newUri = ToUriString(newPath);
  const CLOUDURI from = ParseUri(existingUri.c_str());
  const CLOUDURI to = ParseUri(newUri.c_str());
  // A hard link cannot leave its account and bucket; EXDEV is the usual answer for a link across
  // file systems.
  if (from.account != to.account || from.bucket != to.bucket) {
    errno = EXDEV;
    return false;
  }
  if (!CheckPathLimits(from) || !CheckPathLimits(to)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if ((from.prefix.empty() && from.name.empty()) || (to.prefix.empty() && to.name.empty())) {
    errno = EACCES;
    return false;
  }
  std::shared_ptr<S3Client> newClient = ClientFor(newUri, false);
  if (!newClient) {
    errno = ENOENT;
    return false;
  }
  S3CachedMetadata& cache = Cache();
  if (cache.GetStatInfo(newUri, newClient, 0).record) {
    errno = EEXIST;
    return false;
  }
  // This lookup also finds folders that exist only as a prefix, so linking to one gives EPERM
  // below and not ENOENT.
  StatInfoResult r = LookupFileOrFolder(cache, existingUri, existingClient, 0);
  if (!r.record) {
    errno = ENOENT;
    return false;
  }
  if (r.record->kind == CloudList::kDirectory) {
    errno = EPERM;
    return false;
  }
  if (!S3CreateHardLinkEntry(cache, to, newUri, from, existingUri, newClient)) return false;
  // A new name changes the existing file's attributes and the contents of the new name's parent,
  // so one gets a new change time and the other a new modification time.
  if (PosixEnabledFor(newClient->credentials)) {
    SpPathKeys(&cache.map, existingUri).TouchChange();
    TouchParentMTime(newUri);
  }
  errno = saved;
  return true;
}

bool S3ClientFS::symlink(const char* target, const char* linkPath) {
  const int saved = errno;
  const std::string uri = ToUriString(linkPath);
  std::shared_ptr<S3Client> client = ClientFor(uri, false);
  if (!client) {
    errno = ENOENT;
    return false;
  }
  S3CachedMetadata& cache = Cache();
  if (!cache.map.IsPosixEnabledForCredentials(client->credentials)) {
    errno = EOPNOTSUPP;
    return false;
  }
  const CLOUDURI cu = ParseUri(uri.c_str());
  if (!CheckPathLimits(cu)) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (cu.prefix.empty() && cu.name.empty()) {
    errno = EACCES;
    return false;
  }
  // Comes before the existence check and the creation: a deletion still queued for this name could
  // otherwise remove the new link later.
  queue_->Cancel(cu, false, true);
  if (cache.GetStatInfo(uri, client, 0).record) {
    errno = EEXIST;
    return false;
  }
  // The lookup that found the name free may have set errno; it is restored so that a failing
  // creation starts from the caller's value.
  errno = saved;
  if (!S3CreateSymlinkEntry(cache, cu, uri, target ? target : "", client, nullptr)) return false;
  if (PosixEnabledFor(client->credentials)) {
    // Cuts the last component to get the parent: a URI ending in "/d/l" touches the one ending in
    // "/d".
    size_t slash = uri.rfind('/');
    if (slash != std::string::npos) TouchMTime(uri.substr(0, slash));
  }
  errno = saved;
  return true;
}
