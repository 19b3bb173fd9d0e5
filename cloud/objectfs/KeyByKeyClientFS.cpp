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
