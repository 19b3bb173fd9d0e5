/*
 * Connects the process-wide disk cache with the S3 file system in both directions. DiskCachePins
 * answers pin requests by finding a DiskCache and wrapping it in an Instance, or by passing a
 * directory to the fetch manager. In the other direction the fetch manager lists and opens objects
 * through a PinSource, which forwards to its S3ClientFS. AttachS3PinSource creates that source and
 * DetachS3PinSource must withdraw it before the file system goes away, since the source holds only
 * a plain pointer.
 */
#include "cloud/s3/fs/S3DiskCachePins.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/fs/S3ClientFS.h"
#include "metacache/S3CachedMetadata.h"

namespace {

// An open S3 object read by a background fetch.
class PinFile final : public DiskCachePinFile {
 public:
  explicit PinFile(std::unique_ptr<ClientFile> file) : file_(std::move(file)) {}
  ~PinFile() override { Close(); }
  ssize_t Read(char* buffer, size_t count) override { return file_ ? file_->read(buffer, count) : -1; }
  int64_t Size() override { return file_ ? file_->size() : -1; }
  // Dropping the file makes a second Close, such as the destructor's, do nothing; Read and Size
  // then return -1.
  void Close() override {
    if (file_) (void)file_->close();  // read only: nothing to lose
    file_.reset();
  }

 private:
  std::unique_ptr<ClientFile> file_;
};

class PinSource final : public DiskCachePinSource {
 public:
  explicit PinSource(S3ClientFS* fs) : fs_(fs) {}

  bool HasClient(const std::string& directory) override { return fs_->ClientFor(directory, true) != nullptr; }

  // Separates three ways of having no listing: no client for the path, a directory that is gone
  // (ENOENT), and any other failure. Entries are appended, so what the vector already holds stays.
  DiskCacheListing List(const std::string& directory, std::vector<DiskCachePinEntry>* entries) override {
    std::shared_ptr<S3Client> client = fs_->ClientFor(directory, true);
    if (!client) return DiskCacheListing::kNoClient;
    CloudList::RecordList records;
    // Cleared first so that an ENOENT left by an earlier call cannot turn a failed listing into
    // kGone.
    errno = 0;
    if (!fs_->Cache().GetAndCacheListing(directory, &records, client, 1))
      return errno == ENOENT ? DiskCacheListing::kGone : DiskCacheListing::kFailed;
    for (const CloudList::RecordPtr& record : records) {
      // The listing can hold the directory's own record; passing it on would make the directory an
      // entry of itself.
      if (!record || record->path == directory) continue;
      // Directories and files become 'D' and 'F'; other kinds, such as links, keep their own
      // character.
      char kind = record->kind == CloudList::kDirectory ? 'D' : record->kind == CloudList::kFile ? 'F' : record->kind;
      entries->push_back({kind, record->path, record->size});
    }
    return DiskCacheListing::kListed;
  }

  std::unique_ptr<DiskCachePinFile> Open(const std::string& path) override {
    std::unique_ptr<ClientFile> file = fs_->remoteOpen(path.c_str(), O_RDONLY, 0, 0);
    if (!file) return nullptr;
    return std::make_unique<PinFile>(std::move(file));
  }

  // Gives the modification time in whole seconds, or -1 when there is no client, POSIX handling is
  // off for its bucket, or stat fails.
  int64_t DirectoryTime(const std::string& directory) override {
    std::shared_ptr<S3Client> client = fs_->ClientFor(directory, true);
    if (!client || !fs_->PosixEnabledFor(client->credentials)) return -1;
    struct stat st {};
    if (fs_->stat(directory.c_str(), &st, true, nullptr) != 0) return -1;
    return static_cast<int64_t>(st.st_mtime);
  }

 private:
  S3ClientFS* const fs_;
};

// Shares ownership of the DiskCache, so the cache object outlives its handle, and converts between
// the interface's int states and the cache's unsigned ones.
class Instance final : public S3PinInstance {
 public:
  explicit Instance(std::shared_ptr<DiskCache> cache) : cache_(std::move(cache)) {}
  int GetCachedState() override { return static_cast<int>(cache_->GetCachedState()); }
  void SetCachedState(int state) override { cache_->SetCachedState(static_cast<uint32_t>(state)); }
  bool HasBackgroundFetch() override { return cache_->HasBackgroundFetch(); }
  void CancelBackgroundFetch() override { cache_->CancelBackgroundFetch(); }
  void StartBackgroundFetch(std::unique_ptr<ClientFile> file, int targetState) override {
    std::unique_ptr<DiskCachePinFile> pinFile;
    // A null file stays null for the cache instead of becoming a wrapper whose reads all fail.
    if (file) pinFile = std::make_unique<PinFile>(std::move(file));
    cache_->StartBackgroundFetch(std::move(pinFile), static_cast<uint32_t>(targetState));
  }
  void Destroy() override { cache_->Destroy(); }

 private:
  std::shared_ptr<DiskCache> cache_;
};

std::mutex g_sourcesMutex;
std::map<S3ClientFS*, std::unique_ptr<PinSource>>* g_sources = nullptr;  // guarded by g_sourcesMutex; never freed

}  // namespace

bool DiskCachePins::Enabled() {
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  return instances && instances->Enabled() && DiskCacheFetchManager::Inst();
}

// A directory's state is read from its own cache instance, a file's is asked of the manager by
// URI. Without a manager, or without an instance for the directory, the answer is kPinInvalid.
int DiskCachePins::GetCachedState(const std::string& uri, bool directory) {
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  if (!instances) return kPinInvalid;
  if (directory) {
    std::shared_ptr<DiskCache> cache = instances->InstanceForPath(uri, 0, true);
    return cache ? static_cast<int>(cache->GetCachedState()) : kPinInvalid;
  }
  return static_cast<int>(instances->GetCachedState(uri));
}

std::shared_ptr<S3PinInstance> DiskCachePins::GetInstance(const std::string& uri, bool directory) {
  DiskCacheInstanceManager* instances = DiskCacheInstanceManager::Inst();
  std::shared_ptr<DiskCache> cache = instances ? instances->InstanceForPath(uri, 0, directory) : nullptr;
  if (!cache) return nullptr;
  return std::make_shared<Instance>(std::move(cache));
}

// Without a fetch manager, done runs at once on the caller's thread with (false, 0), so a caller
// should not hold a lock that done also takes.
void DiskCachePins::FetchDirectoryInBackground(const std::string& uri, int targetState,
                                               std::function<void(bool, int)> done) {
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  if (!fetches) {
    done(false, 0);
    return;
  }
  fetches->FetchDirectoryInBackground(uri, static_cast<uint32_t>(targetState), std::move(done), fetches->ClientFS());
}

void AttachS3PinSource(S3ClientFS* fs) {
  DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst();
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  if (!g_sources) g_sources = new std::map<S3ClientFS*, std::unique_ptr<PinSource>>;
  // The map owns the source and the fetch manager receives only its raw pointer. The source is
  // kept even when there is no fetch manager yet.
  auto& slot = (*g_sources)[fs];
  slot = std::make_unique<PinSource>(fs);
  if (fetches) fetches->SetClientFS(slot.get());
}

void DetachS3PinSource(S3ClientFS* fs) {
  std::lock_guard<std::mutex> lock(g_sourcesMutex);
  if (!g_sources) return;
  auto it = g_sources->find(fs);
  if (it == g_sources->end()) return;
  // The fetch manager has to let go of the pointer before the erase below destroys the source.
  if (DiskCacheFetchManager* fetches = DiskCacheFetchManager::Inst()) fetches->ClearClientFS(it->second.get());
  g_sources->erase(it);
}
