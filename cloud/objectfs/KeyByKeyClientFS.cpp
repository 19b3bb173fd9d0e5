#include "cloud/objectfs/KeyByKeyClientFS.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <set>

#include "clientfs/ClientFile.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "consolidation/DirectoryCleanup.h"
#include "metacache/CommonCacheMetadataHybrid.h"
#include "upload/WriteCache.h"

namespace {

constexpr size_t kHashBytes = 16;

// A consolidation's object requests over the file system's own writers.
class KeyByKeyConsolidationStore final : public consolidation::ConsolidationObjectStore {
 public:
  KeyByKeyConsolidationStore(KeyByKeyClientFS& fs, std::shared_ptr<CloudClient> client)
      : fs_(fs), client_(std::move(client)) {}

  bool PutObject(const std::string& name, const std::string& body) override {
    return fs_.WriteConsolidationPayload(name, body);
  }
  bool CreateEmptyObjects(const std::vector<std::string>& names, int width) override {
    return fs_.UpdateAttributeSubdir({}, names, static_cast<unsigned>(std::max(width, 1)));
  }
  bool DeleteObjects(const std::vector<std::string>& names, int width) override {
    return fs_.UpdateAttributeSubdir(std::set<std::string>(names.begin(), names.end()), {},
                                     static_cast<unsigned>(std::max(width, 1)));
  }
  std::vector<Hash128> FetchFullHashes(const std::string& name, size_t count) override {
    return fs_.ReadPayloadHashes(name, count);
  }
  bool FetchAttributeRecords(const std::string& directory, consolidation::Listing& listing,
                             consolidation::Listing& hiddenListing) override {
    return fs_.FetchConsolidationRecords(client_, directory, listing, hiddenListing);
  }

 private:
  KeyByKeyClientFS& fs_;
  std::shared_ptr<CloudClient> client_;
};

}  // namespace

KeyByKeyClientFS::KeyByKeyClientFS(CommonCacheMetadata* cache) : ObjectClientFS(cache) {}

KeyByKeyClientFS::~KeyByKeyClientFS() = default;

void KeyByKeyClientFS::DropQueueAndDetach() {
  StopAttributeWorker();
  queue_.reset();
  DetachFromManager();
}

void KeyByKeyClientFS::OnForkChild() {
  ForgetManagerAfterFork();
  ForgetAttributeWorkerInChild();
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
  // The worker's last flush after the drain: while deletions are pending a
  // flush writes nothing, and the changes would end with the process.
  StopAttributeWorker();
  // mkdir's writes on "gen_pool" too: left queued they would end with the
  // process, and a folder mkdir reported made would never reach the bucket.
  if (AttachedToManager()) UpstreamManager::Instance().GeneralPool().WaitIdle();
  if (CommonCacheMetadata* cache = CacheIfMade()) cache->ShutdownTracker();
  ShutdownManager(destroy);
  if (destroy) ForgetManager();
}

int KeyByKeyClientFS::DeleteAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return DeleteObjects(client, uri.bucket, {uri}, true, false, nullptr).empty() ? 0 : -1;
}

int KeyByKeyClientFS::CreateAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) {
  return CreateEmptyObject(client, uri, false);
}

std::unique_ptr<consolidation::ConsolidationObjectStore> KeyByKeyClientFS::MakeConsolidationStore(
    const std::shared_ptr<CloudClient>& client) {
  return std::make_unique<KeyByKeyConsolidationStore>(*this, client);
}

std::vector<Hash128> KeyByKeyClientFS::ReadPayloadHashes(const std::string& path, size_t count) {
  std::vector<Hash128> hashes;
  std::unique_ptr<ClientFile> file = physicalOpen(ToUriString(path.c_str()), count * kHashBytes, O_RDONLY, 0, 0);
  if (!file) return hashes;
  char block[kHashBytes];
  for (int64_t at = 0;; at += kHashBytes) {
    if (file->pread(block, kHashBytes, at) != static_cast<ssize_t>(kHashBytes)) break;
    hashes.push_back(HashBytesToUint128(std::string_view(block, kHashBytes)));
  }
  (void)file->close();
  return hashes;
}
