// KeyByKeyClientFS: the part the GCS and Azure file systems share beyond
// ObjectClientFS: clouds whose deletes go one key per request (one entry
// per deletion job) and whose file systems keep no attribute worker yet (the
// attribute changes stay in the shared store). Their life cycle (fork,
// shut-down) is the same on both, around the cloud's manager.
#pragma once

#include <memory>
#include <string>

#include "cloud/objectfs/ObjectClientFS.h"

class KeyByKeyClientFS : public ObjectClientFS {
 public:
  // Over a cache of the caller's (tests), which must outlive this object;
  // null takes the file system's own, made on first use.
  explicit KeyByKeyClientFS(CommonCacheMetadata* cache);
  ~KeyByKeyClientFS() override;

  // The parent's manager, queue and tracker belong to threads that do not
  // exist in the child: abandoned, never destroyed.
  void OnForkChild() override;
  // Runs what is still queued on this thread (the queue stays, for
  // removals after it), waits for mkdir's writes, stops the tracker, and
  // stops the manager; only
  // destroy deletes it (threads may still hold it otherwise).
  void Shutdown(bool destroy) override;

  [[nodiscard]] bool DeletesOneByOne(const CloudClient& client) override { return true; }
  [[nodiscard]] std::string DirectoryOfObject(const CloudClient& client, const std::string& objectPath) override {
    return objectPath;
  }

 protected:
  // For the derived destructor, while the cloud's hooks still work: drops
  // the queue (its jobs call them) and detaches from the manager.
  void DropQueueAndDetach();
  // The cloud manager's fork and shut-down calls.
  virtual void ForgetManagerAfterFork() = 0;
  virtual void ShutdownManager(bool destroy) = 0;
};
