// The S3 file system's pins on the process's disk cache: DiskCachePins
// serves "user.lv.isPinned" with the disk cache's instances and the
// fetch manager's directory pins, and each S3ClientFS attaches itself as
// the file system the fetch manager opens and lists on (the latest one
// made serves; a destroyed one is forgotten). Any thread.
#pragma once

#include "cloud/s3/fs/S3PinCache.h"

class S3ClientFS;

class DiskCachePins final : public S3PinCache {
 public:
  bool Enabled() override;
  int GetCachedState(const std::string& uri, bool directory) override;
  std::shared_ptr<S3PinInstance> GetInstance(const std::string& uri, bool directory) override;
  void FetchDirectoryInBackground(const std::string& uri, int targetState,
                                  std::function<void(bool, int)> done) override;
};

// Hands fs to the fetch manager (the S3 file system's constructor), and
// takes it back (its destructor).
void AttachS3PinSource(S3ClientFS* fs);
void DetachS3PinSource(S3ClientFS* fs);
