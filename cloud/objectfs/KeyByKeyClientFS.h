// KeyByKeyClientFS: the part the GCS and Azure file systems share beyond
// ObjectClientFS: clouds whose deletes go one key per request (one entry
// per deletion job), whose attribute objects are single empty objects and
// whose consolidations are written object by object. Their life cycle
// (fork, shut-down) is the same on both, around the cloud's manager.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/objectfs/ObjectClientFS.h"
#include "common/Hash128.h"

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
  // removals after it), then stops the attribute worker, whose last flush
  // writes every pending change, waits for mkdir's writes, stops the
  // tracker, and stops the manager; only destroy deletes it (threads may
  // still hold it otherwise).
  void Shutdown(bool destroy) override;

  [[nodiscard]] bool DeletesOneByOne(const CloudClient& client) override { return true; }
  [[nodiscard]] std::string DirectoryOfObject(const CloudClient& client, const std::string& objectPath) override {
    return objectPath;
  }

 protected:
  // For the derived destructor, while the cloud's hooks still work: stops
  // the attribute worker, drops the queue (their jobs call them) and
  // detaches from the manager.
  void DropQueueAndDetach();

  // Attribute objects: the cloud's one-key delete, and its empty object
  // with the many-attempts flag.
  int DeleteAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  [[nodiscard]] int CreateAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  // A consolidation's objects: the first through WriteConsolidationPayload,
  // the others created and deleted by UpdateAttributeSubdir, the hashes of
  // an earlier payload read by ReadPayloadHashes (below).
  [[nodiscard]] std::unique_ptr<consolidation::ConsolidationObjectStore> MakeConsolidationStore(
      const std::shared_ptr<CloudClient>& client) override;

 public:
  // The first object of a consolidation: the object name (a URI) with the
  // payload as its body; false once the cloud's retries are spent.
  [[nodiscard]] virtual bool WriteConsolidationPayload(const std::string& name, const std::string& payload) = 0;
  // The 16-byte hashes stored in the object at path, read through this
  // file system's own open (count only sizes the open): every full block,
  // in order; empty when the object cannot be opened.
  [[nodiscard]] std::vector<Hash128> ReadPayloadHashes(const std::string& path, size_t count);

 protected:
  // The cloud manager's fork and shut-down calls.
  virtual void ForgetManagerAfterFork() = 0;
  virtual void ShutdownManager(bool destroy) = 0;
};
