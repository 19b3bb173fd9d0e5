// RemoteClientFS: the common base of every object-store back end (S3, GCS,
// Azure and the test back ends that keep "objects" in a local folder). It
// adds URI handling, the device number, metadata transfer, remote open and
// delete, and the fork, attach and shut-down hooks that the path router
// calls on every back end it owns. Defaults answer EOPNOTSUPP (or the
// neutral value noted) so that a back end only overrides what it has.
// Paths are inner paths ("bucket/key") or full URIs; both are accepted.
// Thread-safe: the consolidation set has its own mutex, the opaque pointer
// is written only by the router during start-up and option changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "clientfs/ClientFS.h"
#include "common/CloudUri.h"
#include "cloud/client/ObjectRemoteMetadata.h"
#include "consolidation/PayloadParts.h"

struct Credentials;  // per-bucket client configuration, owned by the cloud clients
class CommonCacheMetadataMap;
namespace consolidation {
class ConsolidationListingQueue;
}

// Registers a watcher of other machines' changes below a cloud URI; set by
// the change notifications when the engine loads, null until then.
inline std::atomic<bool (*)(const std::string& uri)> g_trackChangesHook{nullptr};

class ThreadPoolWrapper;

// What a prefetching open took from the read-ahead budget: whole download
// chunks, at least one. hint 0 asks the file's reader for sequential access.
struct PrefetchGrant {
  int64_t bytes = 0;
  int64_t chunks = 0;
  int32_t hint = 0;
};

// The shared pool of every file a process opens ahead. Empty until the
// first prefetching open, which makes it ("gen_int_cch", one worker
// started, at most maxThreads); maxThreads may be raised before that.
struct ReadAheadPoolSlot {
  std::shared_ptr<ThreadPoolWrapper> pool;
  int64_t maxThreads = 200;
};

// Object metadata as the cloud stores it: key -> value.
using ObjectMetadata = std::map<std::string, std::string>;

class RemoteClientFS : public ClientFS {
 public:
  class DeletedObjectsQueue;
  // The POSIX attribute worker of a cloud file system: its thread and the
  // stop and started flags, set under mutex and announced on wake (stop
  // may also be read without the mutex). The thread must have been joined
  // before the holder is destroyed.
  struct AttributeCacheThreadStruct {
    std::unique_ptr<std::thread> thread;
    std::condition_variable wake;
    std::mutex mutex;
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};
  };

  // Reads TAVO_ETAG_VALID_SECONDS once per back end.
  RemoteClientFS();
  ~RemoteClientFS() override;

  // ClientFS defaults of the cloud family.
  [[nodiscard]] int remove(const char* path) override { return remoteRm(path, 0); }
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer,
                              size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags,
                                                 mode_t mode) override {
    return remoteOpen(path, flags, mode, 0);
  }
  [[nodiscard]] std::unique_ptr<NFSFileAttrib> statNew(const char* path) override;
  // Zeroes the buffer and answers EOPNOTSUPP.
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow,
                         bool* backEndFlag) override;
  // fileFlag true: a regular file or a symbolic link.
  [[nodiscard]] bool fileType(const char* path, bool fileFlag) override;
  // 1024 and NAME_MAX (255): a directory entry holds no longer name, so a
  // longer one could be created but never listed.
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;

  // The path as a URI: unchanged when it already carries a scheme
  // ("x:/" + "/"), the bare "scheme://" for no path, "" or "/".
  [[nodiscard]] virtual std::string ToUriString(const char* path);
  // stat of path for a caller that already holds uri, the path's URI
  // text, and location, its ParseUri: a back end that can tell uri is
  // what it would make of path goes on with both instead of making them
  // again. Default: stat(path).
  [[nodiscard]] virtual int statLocated(const char* path, const std::string& uri, const CLOUDURI& location,
                                        struct stat* st, bool follow, bool* backEndFlag);
  // Whether uri is this class's ToUriString(path), without making it.
  [[nodiscard]] bool IsUriTextOf(const char* path, std::string_view uri);
  // *size = (uint64_t)-1, then the stat size when stat (following) works.
  [[nodiscard]] virtual int GetFileSize(const char* path, uint64_t* size);
  struct VersionTag {
    std::string text;
    int error = 0;
  };
  // Default: no tag, ENOSYS.
  [[nodiscard]] virtual VersionTag GetVersionTag(const char* path);
  // The record map of this back end's metadata cache; default none.
  [[nodiscard]] virtual CommonCacheMetadataMap* MetadataMap() { return nullptr; }
  // "s3", "gs", "az" or a test back end's name; the router files the back
  // end under it. The text must live as long as the back end.
  [[nodiscard]] virtual std::string_view SchemeName() const = 0;
  // st_dev of this back end's files: NameCode(SchemeName()).
  [[nodiscard]] virtual uint64_t DeviceNumber();
  [[nodiscard]] virtual std::string_view HelperName() const = 0;
  [[nodiscard]] virtual bool CloneObjectMetadata(const char* from, const char* to);
  // An object's tags and ACL (what its rewrite would drop): null when the
  // back end keeps none or they cannot be read; written back onto the
  // object by UploadMetadata (0, or -1).
  [[nodiscard]] virtual ObjectRemoteMetadataRef DownloadMetadata(const char* path);
  [[nodiscard]] virtual int UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata);
  // Default: the empty location.
  [[nodiscard]] virtual CLOUDURI ParseUri(const char* path);
  // Server-side move of one object: reserved is 0; updateCache makes the
  // metadata cache record the move; noReplace refuses an existing
  // destination where the bucket can say so. 0, or the copy's non-zero
  // result (-1 with errno). Default EOPNOTSUPP.
  [[nodiscard]] virtual int move(const std::string& from, const std::string& to, int reserved,
                                 bool updateCache, bool noReplace);
  // ToUriString(bucket "/" prefix name), the "/" left out when the prefix
  // already begins with one.
  [[nodiscard]] virtual std::string UriText(const CLOUDURI& uri);
  // How many leading components of the path name the bucket (Azure: 2).
  [[nodiscard]] virtual int BucketComponentCount(const char* path) { return 1; }
  // The options word of remoteOpen; open passes 0. Subsystems that write
  // a file themselves pass 3, 5 or 7. The whole word reaches the write file,
  // which gives kOpenNoRunningMTime its meaning.
  static constexpr int kOpenNoSync = 1;            // no wait for other processes' work on the path
  static constexpr int kOpenKeepPlaceholders = 2;  // the metadata cache's placeholders stay as they are
  static constexpr int kOpenNoRunningMTime = 4;
  // The writer keeps every byte it writes until the object is complete
  // (a file moved into the cloud from a local copy that stays until then):
  // the upload makes no copy of its own to resume from after a crash.
  static constexpr int kOpenSourceKept = 8;
  [[nodiscard]] virtual std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags,
                                                               mode_t mode, int options) = 0;
  // The file object of an object remoteOpen has decided on: path in URI
  // form, size the object's known size (0 for a new one). Default: says on
  // standard error that it is missing, and answers null.
  [[nodiscard]] virtual std::unique_ptr<ClientFile> physicalOpen(const std::string& path,
                                                                 uint64_t size, int flags,
                                                                 mode_t mode, int options);
  // A read-only open whose reader starts downloading at once on the pool of
  // `slot`, within `budget` bytes; `grant` receives what it reserved. The
  // path is in the form remoteOpen takes. Null with ENOTSUP on back ends
  // that do not open ahead.
  [[nodiscard]] virtual std::unique_ptr<ClientFile> remoteOpenReadAhead(const char* path,
                                                                        uint64_t size, int flags,
                                                                        ReadAheadPoolSlot& slot,
                                                                        uint64_t budget,
                                                                        PrefetchGrant& grant);
  // The maximum of the slot's pool becomes n, never fewer than the workers
  // it already runs (one, for a pool still to be made). Always 0.
  static int RaiseReadAheadPool(ReadAheadPoolSlot& slot, int64_t n);
  // The flags of remoteRm; remove passes 0.
  static constexpr int kRmNoSync = 1;     // no wait for other processes' work on the path
  static constexpr int kRmAfterMove = 8;  // the source of a server-side move
  [[nodiscard]] virtual int remoteRm(const char* path, int flags) = 0;
  // Before a removed file that is still open stores its bytes at its old
  // name (a flush it needs to serve reads): the name's delete still queued
  // is taken back, one already running is waited for. The name's record
  // stays removed, so a delete that ran later would take those bytes away.
  virtual void SettleQueuedDelete(const char* path) { (void)path; }

  // Called by the router around fork (prepare in reverse table order, child
  // and parent in table order), after registration, and at exit.
  virtual void OnForkPrepare() {}
  virtual void OnForkChild() {}
  virtual void OnForkParent() {}
  virtual void AttachToManager() {}
  virtual void Shutdown(bool destroy) {}

  [[nodiscard]] virtual bool PosixEnabledFor(const Credentials& credentials) { return false; }

  // The user metadata a new object is uploaded with (its POSIX attributes
  // where the bucket keeps them on objects). Default: none.
  [[nodiscard]] virtual ObjectMetadata BuildUploadMetadata(const CLOUDURI& uri) { return {}; }
  // The object's local disk cache around an upload (see UploadTarget):
  // bytes written as they go up, and the upload's end.
  virtual void CacheWrittenBytes(const CLOUDURI& uri, const char* bytes, uint64_t offset, uint64_t length) {}
  virtual void WrittenObjectSettled(const CLOUDURI& uri, bool landed) {}

  // Attribute writing and consolidation. The defaults say on standard
  // error that they are missing, set EOPNOTSUPP and fail.
  // Deletes the attribute objects named in `removals`, then creates the
  // empty objects of `creations` (names that lie in a hidden metadata
  // folder only), on up to `workers` threads; false when a creation failed.
  [[nodiscard]] virtual bool UpdateAttributeSubdir(const std::set<std::string>& removals,
                                                   const std::vector<std::string>& creations,
                                                   unsigned workers);
  // Consolidates one directory from its two listings.
  [[nodiscard]] virtual bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                                      const consolidation::Listing& listing,
                                                                      const consolidation::Listing& hiddenListing,
                                                                      uint64_t period, uint64_t offset);
  // Lists everything below `location` into the flat consolidator's queue:
  // 0 done, -1 not possible, cancelled or a page failed.
  [[nodiscard]] virtual int FillConsolidationListing(const std::string& location,
                                                     consolidation::ConsolidationListingQueue& queue);
  // `tick` is called between units of work; true asks the pass to stop.
  using MaintenanceTick = std::function<bool()>;
  // Makes `root` the only member of the consolidation set, then
  // ConsolidateFromRoot.
  virtual bool SetConsolidationSet(const std::string& root, uint64_t period, uint64_t offset,
                                   const MaintenanceTick& tick);
  virtual bool ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) {
    return true;
  }

  // Whether a server-side copy may run between the two paths.
  [[nodiscard]] virtual bool CanCopyBetween(const char* from, const char* to) { return true; }
  // A pointer the router hands to every back end; returns the previous one.
  virtual void* SetOpaque(void* value);
  [[nodiscard]] virtual void* GetOpaque() { return opaque_; }

  // ParseUri, then CheckPathLimits: 0 when the path fits, -1 otherwise.
  [[nodiscard]] int CheckPathParts(const char* path);
  // A bucket name of at most 1024 bytes; otherwise the key within this back
  // end's pathconf limits, piece by piece.
  [[nodiscard]] bool CheckPathLimits(const CLOUDURI& uri);
  // The key of a location below the bucket within the given limits: at
  // most maxPath bytes in all, at most maxName in any one piece.
  [[nodiscard]] static bool KeyWithinLimits(const CLOUDURI& uri, uint64_t maxPath, uint64_t maxName);
  // Whether the key is UTF-8 text: object stores take no other names, and
  // refuse one only when its data is sent.
  [[nodiscard]] static bool KeyIsUtf8(const CLOUDURI& uri);

  [[nodiscard]] int64_t EtagValidSeconds() const { return etagValidSeconds_; }

 protected:
  // text is SchemeName() "://" and a path: made into ToUriString of that
  // path in place, the bare scheme root for "" or "/", the path alone when
  // it carries a scheme of its own. For URI texts built in one buffer.
  void SettleUriText(std::string& text);

  std::set<std::string> consolidationSet_;  // guarded by consolidationMutex_
  std::mutex consolidationMutex_;

 private:
  void* opaque_ = nullptr;
  int64_t etagValidSeconds_ = 60;
};
