// Symbolic and hard links, only in buckets with POSIX handling: the
// metadata cache keeps their records and writes their hidden-folder
// objects through the cloud's link-object hooks. Removing a name: a hard
// link's name gives up its place in the family, an original hands its
// data to its last name first, and a symbolic link is taken away by a
// removal marker beside its records.
#include <errno.h>

#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/objectfs/ObjectNameLookup.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "metadata/SpPathKeys.h"

namespace {

// The full URI text of a bucket-relative path of the location's bucket.
std::string InBucket(const CLOUDURI& location, std::string_view scheme, const std::string& relative) {
  std::string text = location.scheme.empty() ? std::string(scheme) : location.scheme;
  text += "://";
  if (!location.account.empty()) text += location.account + "/";
  text += location.bucket;
  if (relative.empty() || relative.front() != '/') text += '/';
  return text + relative;
}

}  // namespace

// The callable captures this, so it must not outlive the file system object.
ObjectClientFS::LinkObjectCall ObjectClientFS::LinkObjectCreator() {
  return [this](const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
    return CreateLinkObject(client, uri);
  };
}

ObjectClientFS::LinkObjectCall ObjectClientFS::LinkObjectRemover() {
  return [this](const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
    return RemoveLinkObject(client, uri);
  };
}

// On success errno is what it was on entry, so a caller can tell an empty target from a failure
// only if it cleared errno beforehand. Passing hardLink widens what is accepted: names of
// hard-linked files then answer with the path of their original, where a null hardLink gets EINVAL
// for them.
std::string ObjectClientFS::readlink(const char* path, bool* hardLink) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    errno = EINVAL;
    return "";
  }
  CommonCacheMetadata& cache = ObjectCache();
  if (!cache.map.IsPosixEnabledForCredentials(client->credentials)) {
    errno = EOPNOTSUPP;
    return "";
  }
  errno = saved;
  // A folder is no link (EINVAL below), also one that exists only as the
  // prefix of other objects: a path walk through it must not stop there.
  StatInfoResult r = LookupFileOrFolder(cache, uri, client, 0);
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
  // Written before the record's class is checked, so it can be set although the call still ends in
  // EINVAL, as for an original that holds file data.
  if (hardLink) {
    *hardLink = isName;
  } else if (kind != CloudList::kSymlink && kind != CloudList::kHardLinkSymlink &&
             kind != CloudList::kOriginalSymlink) {
    errno = EINVAL;
    return "";
  }
  auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(r.record.get());
  if (!link || kind == CloudList::kOriginalFile) {
    errno = EINVAL;
    return "";
  }
  errno = saved;
  return link->target;
}

bool ObjectClientFS::link(const char* existing, const char* newPath) {
  const int saved = errno;
  const std::string existingUri = ToUriString(existing);
  std::shared_ptr<CloudClient> existingClient = CloudClientFor(existingUri, false);
  if (!existingClient) {
    errno = ENOENT;
    return false;
  }
  if (!PosixEnabledFor(existingClient->credentials)) {
    errno = EOPNOTSUPP;
    return false;
  }
  // A path of one character, such as "/", is refused like an empty one. The second character is
  // read only once the first is known not to be the terminator.
  if (!existing || !newPath || !existing[0] || !existing[1] || !newPath[0] || !newPath[1]) {
    errno = EACCES;
    return false;
  }
  const std::string newUri = ToUriString(newPath);
  const CLOUDURI from = ParseUri(existingUri.c_str());
  const CLOUDURI to = ParseUri(newUri.c_str());
  // A hard link's target is kept relative to its bucket, so it could not name an original in
  // another one. EXDEV is the usual answer that makes tools fall back to copying.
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
  std::shared_ptr<CloudClient> newClient = CloudClientFor(newUri, false);
  if (!newClient) {
    errno = ENOENT;
    return false;
  }
  CommonCacheMetadata& cache = ObjectCache();
  if (cache.GetStatInfo(newUri, newClient, 0).record) {
    errno = EEXIST;
    return false;
  }
  // This lookup also finds a folder that exists only as a key prefix, so linking to one is refused
  // with EPERM below.
  StatInfoResult r = LookupFileOrFolder(cache, existingUri, existingClient, 0);
  if (!r.record) {
    errno = ENOENT;
    return false;
  }
  if (r.record->kind == CloudList::kDirectory) {
    errno = EPERM;
    return false;
  }
  if (!cache.CreateHardLinkEntry(to, newUri, from, existingUri, newClient, LinkObjectCreator(), LinkObjectRemover())) return false;
  if (PosixEnabledFor(newClient->credentials)) {
    // POSIX has a new link update the file's change time and the modification time of the
    // directory that received the name.
    SpPathKeys(&cache.map, existingUri).TouchChange();
    TouchParentMTime(newUri);
  }
  errno = saved;
  return true;
}

bool ObjectClientFS::symlink(const char* target, const char* linkPath) {
  const int saved = errno;
  const std::string uri = ToUriString(linkPath);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    errno = ENOENT;
    return false;
  }
  CommonCacheMetadata& cache = ObjectCache();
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
  // Withdraws a removal still queued for this name before the name is looked up and made again.
  queue_->Cancel(cu, false, true);
  if (cache.GetStatInfo(uri, client, 0).record) {
    errno = EEXIST;
    return false;
  }
  errno = saved;
  // A null target is stored as an empty one. The null stat means there are no earlier attributes
  // to carry over, unlike when a link is moved.
  if (!cache.CreateSymlinkEntry(cu, uri, target ? target : "", client, nullptr, LinkObjectCreator(), LinkObjectRemover())) return false;
  if (PosixEnabledFor(client->credentials)) {
    size_t slash = uri.rfind('/');
    if (slash != std::string::npos) TouchMTime(uri.substr(0, slash));
  }
  errno = saved;
  return true;
}

// Returns 0 when the name is fully dealt with, 1 when the caller still has to remove the object
// itself, and -1 with errno set on failure. The record must not be null. markedLink is written
// only for a symbolic link with a target, so the caller has to initialise it.
int ObjectClientFS::RemoveLinkName(const StatInfoResult& rec, const CLOUDURI& s, const std::string& uri,
                               const std::shared_ptr<CloudClient>& client, bool posix, bool* markedLink) {
  CommonCacheMetadata& cache = ObjectCache();
  const char kind = rec.record->kind;
  auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(rec.record.get());
  if (link && CloudList::IsHardLinkName(kind)) {
    if (cache.RemoveHardLinkName(s, uri, link->target, client, LinkObjectCreator(), LinkObjectRemover()) && posix) {
      // The target is the original's path within the bucket, so the full URI is rebuilt to touch
      // the file that the remaining names share.
      SpPathKeys(&cache.map, InBucket(s, SchemeName(), link->target)).TouchChange();
      TouchParentMTime(uri);
    }
    return 0;
  }
  if (link && kind == CloudList::kSymlink && !link->target.empty())
    *markedLink = cache.ProcessSingleAttributeObjects(s, client, 1, LinkObjectCreator());
  auto* original = dynamic_cast<const CloudList::TransportRecordHardLink*>(rec.record.get());
  if (original && CloudList::IsHardLinkOriginal(kind)) {
    // The last name takes over: with back links "/a" and "/b", "/b" becomes the original. With
    // none left the text stays empty and nothing is copied.
    const std::string backLink = original->backLinks.empty() ? std::string() : original->backLinks.back();
    std::string copy;
    if (kind == CloudList::kOriginalFile && !backLink.empty()) {
      // The data moves to the other name before the original goes.
      copy = InBucket(s, SchemeName(), backLink);
      // A failed copy returns before the link records are changed, so the family still points at
      // the old original.
      if (copyFile(uri, copy, -1) != 0) return -1;
    }
    auto [destination, error] = cache.MoveHardLinkOriginal(s, uri, client, backLink, LinkObjectCreator(), LinkObjectRemover());
    (void)destination;
    if (error != 0) {
      // The records could not be moved, so the fresh copy is queued for deletion. errno is set
      // after the push, which might change it.
      if (!copy.empty()) queue_->Push(ParseUri(copy.c_str()), false);
      errno = error;
      return -1;
    }
    if (!copy.empty() && posix) SpPathKeys(&cache.map, copy).TouchChange();
    // An original symbolic link has no file data to delete, while an original file goes on to
    // return 1 so that its old object is removed.
    if (kind == CloudList::kOriginalSymlink) return 0;
  }
  return 1;
}
