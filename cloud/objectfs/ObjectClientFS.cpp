/*
 * Carries the cloud-neutral plumbing of an object-store file system and leaves everything specific
 * to one cloud to virtual hooks. Operations turn a path into URI text and a location, check its
 * length against the bucket's limits, and go on with the client that the manager finds. The cache
 * and the manager are fetched through their accessors on first use, and the first fetch of the
 * manager also hands it the store through which it reads and saves bucket POSIX modes. Helpers
 * that only look something up put errno back, so a successful call does not disturb the caller's
 * value.
 */
#include "cloud/objectfs/ObjectClientFS.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "cloud/client/GetClient.h"
#include "cloud/client/UpstreamManager.h"
#include "cloud/objectfs/ObjectDeletedObjectsQueue.h"
#include "common/ProcessUmask.h"
#include "metacache/CommonCacheMetadataHybrid.h"

namespace {

// The manager keeps each bucket's POSIX mode in the file system's cache.
class CachePosixModes final : public PosixModeStore {
 public:
  // Keeps a plain pointer without owning it: the file system owns this store, so the store must
  // not be used once that object is gone.
  explicit CachePosixModes(ObjectClientFS* fs) : fs_(fs) {}
  Credentials::PosixMode GetPosixModeForBucket(const std::string& bucketUri, int64_t maxAgeMs) override {
    // Goes through MetadataMap() on each call, so a cache not yet taken is taken by the first mode
    // query.
    return fs_->MetadataMap()->GetPosixModeForBucket(bucketUri, maxAgeMs);
  }
  void SetPosixModeForBucket(const std::string& bucketUri, Credentials::PosixMode mode) override {
    (void)fs_->MetadataMap()->SetPosixModeForBucket(bucketUri, mode);
  }

 private:
  ObjectClientFS* fs_;
};

}  // namespace

// The bucket field is not looked at, so a location without a bucket passes too; callers that need
// one test it separately.
bool IsBucketRoot(const CLOUDURI& uri) {
  return (uri.prefix.empty() || uri.prefix == "/") && uri.name.empty();
}

bool NamesABucket(const CLOUDURI& uri) { return !uri.bucket.empty() && uri.bucket != "." && uri.bucket != "/"; }

ObjectClientFS::ObjectClientFS(CommonCacheMetadata* cache)
    : queue_(std::make_unique<ObjectDeletedObjectsQueue>(this)),
      cache_(cache),
      posixModes_(std::make_unique<CachePosixModes>(this)) {}

// Defined here because the header only forward-declares the queue, and unique_ptr needs the
// complete type to delete it.
ObjectClientFS::~ObjectClientFS() = default;

void ObjectClientFS::DetachFromManager() {
  // Without this check, ending a process that never used the cloud would build the manager just to
  // detach from it.
  if (!attached_.load()) return;
  CloudClientManager& manager = ManagerInstance();
  // Cleared only while the manager still points at this object's store; one set by another file
  // system stays in place.
  if (ManagerPosixModes(manager) == posixModes_.get()) SetManagerPosixModes(manager, nullptr);
  // A mode save queued before may still be running through posixModes_.
  UpstreamManager::WaitForPosixModeSaves(manager);
}

CommonCacheMetadata& ObjectClientFS::ObjectCache() {
  CommonCacheMetadata* cache = cache_.load(std::memory_order_acquire);
  if (!cache) {
    // Two threads may both get here; each stores the same process-wide cache, so the order does
    // not matter.
    cache = &ProcessCache();
    cache_.store(cache, std::memory_order_release);
  }
  return *cache;
}

CommonCacheMetadataMap* ObjectClientFS::MetadataMap() { return &ObjectCache().map; }

CloudClientManager& ObjectClientFS::ObjectManager() {
  CloudClientManager& manager = ManagerInstance();
  // Attached on first use rather than at start-up: a process that never
  // touches the cloud builds neither the manager nor the cache.
  if (!attached_.exchange(true)) SetManagerPosixModes(manager, posixModes_.get());
  return manager;
}

std::shared_ptr<CloudClient> ObjectClientFS::CloudClientFor(const std::string& uri, bool skipPosix) {
  return GetCloudClient(ObjectManager(), uri, skipPosix);
}

bool ObjectClientFS::ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location) {
  *uri = ToUriString(path);
  *location = ParseUri(uri->c_str());
  if (CheckPathLimits(*location)) return true;
  errno = ENAMETOOLONG;
  return false;
}

bool ObjectClientFS::ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location,
                                       std::shared_ptr<CloudClient>* client) {
  *uri = ToUriString(path);
  *location = ParseUri(uri->c_str());
  return WithinLimits(*uri, *location, client);
}

bool ObjectClientFS::WithinLimits(const std::string& uri, const CLOUDURI& location,
                                  std::shared_ptr<CloudClient>* client) {
  // Cleared first, so that a root, which returns early, never leaves the caller with a client from
  // an earlier path.
  client->reset();
  if (IsBucketRoot(location)) {
    if (CheckPathLimits(location)) return true;
    errno = ENAMETOOLONG;
    return false;
  }
  // What pathconf answers, from the client the caller goes on with.
  const int saved = errno;
  *client = CloudClientFor(uri, false);
  errno = saved;
  uint64_t maxPath = 0, maxName = 0;
  if (*client) LimitsOf((*client)->credentials, &maxPath, &maxName);
  // A bucket without a client fails here as well, and also reports ENAMETOOLONG.
  if (*client && KeyWithinLimits(location, maxPath, maxName)) return true;
  errno = ENAMETOOLONG;
  return false;
}

int ObjectClientFS::pathLock(const std::string& path, bool lock) {
  if (lock)
    ObjectManager().LockBucket(path);
  else
    ObjectManager().UnlockBucket(path);
  return 0;
}

bool ObjectClientFS::PosixEnabledFor(const Credentials& credentials) {
  return MetadataMap()->PosixAppliesForMode(credentials.posix_mode);
}

void ObjectClientFS::TouchMTime(const std::string& path) {
  using namespace std::chrono;
  int64_t ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  NFSSetAttrib change;
  change.mtimeSeconds = ms / 1000;
  // The remainder below a second becomes nanoseconds: 1700000001234 ms gives 1700000001 s and
  // 234000000 ns.
  change.mtimeNanoseconds = static_cast<uint32_t>((ms % 1000) * 1000000);
  (void)setAttr(path.c_str(), change);
}

void ObjectClientFS::TouchParentMTime(const std::string& path) {
  if (path.size() < 2) return;
  // Searching from the second-last character skips a trailing slash: "b/dir/" finds the slash at
  // index 1 and touches "b".
  size_t slash = path.rfind('/', path.size() - 2);
  if (slash == std::string::npos) return;
  TouchMTime(path.substr(0, slash));
}

// Must run before the create, since afterwards the folders exist. For ".../x/y/f" with x and y
// absent it returns ".../x/y", then ".../x"; the first folder found ends the walk.
std::vector<std::string> ObjectClientFS::FoldersMissingAbove(const std::string& uri) {
  const int saved = errno;
  std::vector<std::string> missing;
  for (std::string folder = uri;;) {
    if (folder.size() < 2) break;
    const size_t slash = folder.rfind('/', folder.size() - 2);
    if (slash == std::string::npos) break;
    folder.resize(slash);
    std::string text;
    CLOUDURI cu;
    if (!ParseWithinLimits(folder.c_str(), &text, &cu) || IsBucketRoot(cu) || cu.bucket.empty()) break;
    struct stat st;
    // Only a folder known to be absent was made on the way; a lookup that
    // failed tells nothing, and changes nothing.
    if (StatParsed(text, cu, &st, nullptr, errno, nullptr, nullptr, LinkCount::kSkipped) == 0 || errno != ENOENT) break;
    missing.push_back(folder);
  }
  errno = saved;
  return missing;
}

void ObjectClientFS::SetMadeOnTheWay(const std::vector<std::string>& folders) {
  // Nearly every create makes no folder; the umask costs a read of /proc.
  if (folders.empty()) return;
  NFSSetAttrib change;
  // With a umask of 022 this gives 0755.
  change.mode = static_cast<int32_t>(0777 & ~CurrentUmask());
  change.uid = static_cast<int32_t>(geteuid());
  change.gid = static_cast<int32_t>(getegid());
  for (const std::string& folder : folders) (void)setAttr(folder.c_str(), change);
}

int ObjectClientFS::readDir(const char* path, DirEntryList* entries, uint8_t flag) {
  const int saved = errno;
  const std::string uri = ToUriString(path);
  std::shared_ptr<CloudClient> client = CloudClientFor(uri, false);
  if (!client) {
    // Replaces whatever the client lookup left in errno.
    errno = EINVAL;
    return -1;
  }
  if (ObjectCache().ListDirectory(uri, entries, client, flag != 0) < 0) {
    if (errno == 0) errno = EIO;
    return -1;
  }
  errno = saved;
  return 0;
}

std::unique_ptr<ClientFile> ObjectClientFS::creat(const char*, int, mode_t) {
  errno = EOPNOTSUPP;
  return nullptr;
}
