// The S3 file system's side of the disk cache around uploads: each part
// taken for upload goes into the object's cache as written (dirty) bytes;
// once the upload has landed the cache file moves to the object's new
// version tag, and a failed upload leaves nothing to serve.
#include "cache/DiskCacheInstanceManager.h"
#include "cloud/s3/fs/S3ClientFS.h"

namespace {

RemoteObjectInfo InfoOf(const CLOUDURI& uri) {
  RemoteObjectInfo info;
  info.uri = uri;
  return info;
}

}  // namespace

void S3ClientFS::CacheWrittenBytes(const CLOUDURI& uri, const char* bytes, uint64_t offset, uint64_t length) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  if (!manager || !manager->Enabled() || length == 0) return;
  if (std::shared_ptr<DiskCache> disk = manager->GetInstance(InfoOf(uri), false).lock())
    (void)disk->Insert(bytes, offset, length, true);  // not kept: read back from the cloud instead
}

void S3ClientFS::WrittenObjectSettled(const CLOUDURI& uri, bool landed) {
  DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
  if (!manager) return;
  std::string text = CLOUDURI::ToUri(uri);
  std::shared_ptr<DiskCache> disk = manager->FindLiveInstance(text).lock();
  if (!disk || !disk->IsDirty()) return;
  // The identity is the version tag the object has now, as any later
  // reader will ask for it, not the completion's ETag alone.
  DiskCacheIdentity identity = landed ? manager->GetEtagForRemoteObject(text) : DiskCacheIdentity{};
  if (identity.tag.empty())
    disk->Invalidate();
  else
    disk->FinalizeDirty(identity.tag, identity.etag);
  manager->UntrackInstance(text);
}
