// S3ClientFS::S3DeletedObjectsQueue: the deleted-objects queue of the S3
// file system, grouping pending file deletions by bucket. Its marks live in
// the metadata cache's shared records, so other processes see a key that
// this one is deleting and wait for it. The batch deletes themselves are
// not built yet: nothing pushes, and a scheduled job deletes nothing.
// Thread-safe like its base; WaitForDelete polls every 10 ms.
#pragma once

#include <string>

#include "clientfs/DeletedObjectsQueue.h"
#include "cloud/s3/fs/S3ClientFS.h"

class S3ClientFS::S3DeletedObjectsQueue final : public RemoteClientFS::DeletedObjectsQueue {
 public:
  explicit S3DeletedObjectsQueue(S3ClientFS* owner) : DeletedObjectsQueue(owner, kBatch), fs_(owner) {}

  void RunJob() override;
  void Schedule(bool urgent) override;
  // While a live process holds the key's delete-requested mark.
  [[nodiscard]] bool IsBeingDeleted(const std::string& uriText) override;
  // Sets or clears this process's delete-requested mark; second also marks
  // the record deleted.
  void NoteQueued(const std::string& uriText, bool queued, bool second) override;
  void WaitForDelete(const std::string& uriText) override;

 private:
  S3ClientFS* fs_;
};
