// Removal of link names on S3: a name of a hard link gives up its place
// in the family, an original hands its data to its last name first, and a
// symbolic link is taken away by a removal marker beside its records; the
// records live in hidden-folder objects that the cache rewrites through
// the S3 object hooks.
#include <errno.h>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "cloud/s3/fs/S3ObjectHooks.h"
#include "metacache/S3CachedMetadata.h"
#include "metadata/SpPathKeys.h"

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

int S3ClientFS::RemoveLinkName(const StatInfoResult& rec, const CLOUDURI& s, const std::string& uri,
                               const std::shared_ptr<CloudClient>& client, bool posix, bool* markedLink) {
  auto s3 = std::static_pointer_cast<S3Client>(client);
  S3CachedMetadata& cache = Cache();
  const char kind = rec.record->kind;
  auto* link = dynamic_cast<const CloudList::TransportRecordSymlink*>(rec.record.get());
  if (link && CloudList::IsHardLinkName(kind)) {
    if (S3RemoveHardLinkName(cache, s, uri, link->target, s3) && posix) {
      SpPathKeys(&cache.map, InBucket(s, link->target)).TouchChange();
      TouchParentMTime(uri);
    }
    return 0;
  }
  if (link && kind == CloudList::kSymlink && !link->target.empty())
    *markedLink = S3ProcessSingleAttributeObjects(cache, s, s3, 1);
  auto* original = dynamic_cast<const CloudList::TransportRecordHardLink*>(rec.record.get());
  if (original && CloudList::IsHardLinkOriginal(kind)) {
    const std::string backLink = original->backLinks.empty() ? std::string() : original->backLinks.back();
    std::string copy;
    if (kind == CloudList::kOriginalFile && !backLink.empty()) {
      // The data moves to the other name before the original goes.
      copy = InBucket(s, backLink);
      if (copyFile(uri, copy, -1) != 0) return -1;
    }
    auto [destination, error] = S3MoveHardLinkOriginal(cache, s, uri, s3, backLink);
    (void)destination;
    if (error != 0) {
      if (!copy.empty()) queue_->Push(ParseUri(copy.c_str()), false);
      errno = error;
      return -1;
    }
    if (!copy.empty() && posix) SpPathKeys(&cache.map, copy).TouchChange();
    if (kind == CloudList::kOriginalSymlink) return 0;
  }
  return 1;
}
