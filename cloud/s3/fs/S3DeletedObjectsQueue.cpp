/*
 * A pending deletion is a mark in the shared metadata map: NoteQueued writes it under a new cache
 * transaction id, IsBeingDeleted reads it back, and WaitForDelete polls that answer.
 */
#include "cloud/s3/fs/S3DeletedObjectsQueue.h"

#include <unistd.h>

#include "metacache/S3CachedMetadata.h"

namespace {
constexpr useconds_t kDeletePollUs = 10000;
}  // namespace

void S3ClientFS::S3DeletedObjectsQueue::RunJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  scheduled_ = false;
}

void S3ClientFS::S3DeletedObjectsQueue::Schedule(bool) {}

bool S3ClientFS::S3DeletedObjectsQueue::IsBeingDeleted(const std::string& uriText) {
  return fs_->MetadataMap()->IsDeleteRequestedByLiveProcess(uriText);
}

void S3ClientFS::S3DeletedObjectsQueue::NoteQueued(const std::string& uriText, bool queued, bool second) {
  CommonCacheMetadataMap* map = fs_->MetadataMap();
  (void)map->SetNeedsDeleteSynchronization(uriText, map->NextCacheTransId(), queued, second);
}

// There is no timeout: the loop ends only when no live process holds the mark any more.
void S3ClientFS::S3DeletedObjectsQueue::WaitForDelete(const std::string& uriText) {
  while (IsBeingDeleted(uriText)) usleep(kDeletePollUs);
}
