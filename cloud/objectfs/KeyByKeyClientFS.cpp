#include "cloud/objectfs/KeyByKeyClientFS.h"

#include <errno.h>

#include "cloud/client/UpstreamManager.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "upload/WriteCache.h"

KeyByKeyClientFS::KeyByKeyClientFS(CommonCacheMetadata* cache) : ObjectClientFS(cache) {}

KeyByKeyClientFS::~KeyByKeyClientFS() = default;

void KeyByKeyClientFS::DropQueueAndDetach() {
  queue_.reset();
  DetachFromManager();
}

int KeyByKeyClientFS::rename(const char*, const char*, bool) {
  errno = EXDEV;
  return -1;
}

int KeyByKeyClientFS::move(const std::string&, const std::string&, int, bool, bool) {
  errno = EOPNOTSUPP;
  return -1;
}

int KeyByKeyClientFS::copyFile(const std::string&, const std::string&, int64_t) {
  errno = EOPNOTSUPP;
  return -1;
}

std::string KeyByKeyClientFS::readlink(const char*, bool* hardLink) {
  if (hardLink) *hardLink = false;
  errno = EOPNOTSUPP;
  return {};
}

bool KeyByKeyClientFS::link(const char*, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

bool KeyByKeyClientFS::symlink(const char*, const char*) {
  errno = EOPNOTSUPP;
  return false;
}

void KeyByKeyClientFS::OnForkChild() {
  ForgetManagerAfterFork();
  WriteCache::Forget();
  (void)queue_.release();
  queue_ = std::make_unique<ObjectDeletedObjectsQueue>(this);
  if (CommonCacheMetadata* cache = CacheIfMade()) cache->ReplaceTrackerInChild();
  ForgetManager();
}

void KeyByKeyClientFS::Shutdown(bool destroy) {
  // Queued deletions run now, on this thread: the process may be about to
  // end. The queue stays for a caller that goes on removing.
  if (queue_) queue_->Drain();
  // mkdir's writes on "gen_pool" too: left queued they would end with the
  // process, and a folder mkdir reported made would never reach the bucket.
  if (AttachedToManager()) UpstreamManager::Instance().GeneralPool().WaitIdle();
  if (CommonCacheMetadata* cache = CacheIfMade()) cache->ShutdownTracker();
  ShutdownManager(destroy);
  if (destroy) ForgetManager();
}
