// S3ClientFS: the file system of the scheme "s3". Every POSIX operation on
// an "s3://" path (or the same object under the virtual root) reaches the
// bucket here: the bucket's S3Client comes anew from S3ClientManager for
// each operation, and what lies at a path comes from the S3 metadata cache,
// which lists the bucket when it cannot answer from the shared store.
//
// The object is thin and has no lock of its own beyond the attribute
// worker's start mutex: any thread may call any operation. Operations that
// succeed leave errno as it was; failures answer -1, false or null with
// errno set (GetVersionTag carries its error in the result). Returned files
// belong to the caller.
//
// Extended attributes are a control channel ("user.lv." names); POSIX
// attribute changes reach the bucket from the "s3_posix" worker thread
// (S3AttributeWorker.h), which also starts consolidation once a period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "cloud/client/Credentials.h"
#include "consolidation/ConsolidationClock.h"

class CommonCacheMetadataMap;
class S3CachedMetadata;
class S3PinCache;
struct AttributeCacheEntry;
class S3Client;
class S3ClientManager;
class S3CachePosixModes;
class S3CopyFileHandler;
namespace CloudList {
class TransportRecord;
}

class S3ClientFS final : public RemoteClientFS {
 public:
  class S3DeletedObjectsQueue;

  // Wipes the metadata cache when "__TAVO_DELETE_CACHE__" is in the
  // environment, whatever its value.
  S3ClientFS();
  // Over a cache of the caller's (tests), which must outlive this object.
  explicit S3ClientFS(S3CachedMetadata* cache);
  // Shutdown must have run when the attribute worker was started.
  ~S3ClientFS() override;

  // ---- Opening files and reading directories (S3OpenOps.cpp) ----
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode,
                                                       int options) override;
  [[nodiscard]] std::unique_ptr<ClientFile> physicalOpen(const std::string& path, uint64_t size,
                                                         int flags, mode_t mode,
                                                         int options) override;
  // -1 with the listing's errno (EIO when it left none) when the directory
  // could not be listed, so that an unreadable folder never looks empty.
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  // EOPNOTSUPP.
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                  mode_t mode) override;

  // ---- Status, attributes and links (S3StatOps.cpp, S3LinkOps.cpp) ----
  // *enforced (when given): whether permissions are enforced for the bucket.
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow, bool* enforced) override;
  [[nodiscard]] bool fileType(const char* path, bool wantFile) override;
  [[nodiscard]] int GetFileSize(const char* path, uint64_t* size) override;
  // Base64 of the BLAKE3 digest of path, size, ETag and modification time:
  // 44 characters, changed by any change of the object.
  [[nodiscard]] VersionTag GetVersionTag(const char* path) override;
  // The same; fresh asks the server rather than the stored record, and
  // *etag (when given) gets the ETag the tag was made of.
  [[nodiscard]] VersionTag VersionTagOf(const char* path, bool fresh, std::string* etag);
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& change) override;
  [[nodiscard]] std::string readlink(const char* path, bool* hardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] bool symlink(const char* target, const char* linkPath) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;
  // EOPNOTSUPP and 0; the buffer is not touched.
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;

  // ---- Extended and control attributes, pins (S3XattrOps.cpp) ----
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer, size_t* size) override;
  // Lists nothing: the file system keeps no extended attributes.
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  // The disk cache's pin side; null (the default) is the process's,
  // which has no disk cache. Tests give a fake; it must outlive this.
  void SetPinCache(S3PinCache* pins) { pins_ = pins; }

  // ---- POSIX metadata on objects (S3PosixMetadata.cpp) ----
  // The tavo-* metadata of a new object in a bucket of POSIX mode 4 or 6;
  // marks the pending attributes as written to the object.
  [[nodiscard]] ObjectMetadata BuildUploadMetadata(const CLOUDURI& uri) override;
  // The disk cache around uploads (S3DiskCache.cpp).
  void CacheWrittenBytes(const CLOUDURI& uri, const char* bytes, uint64_t offset, uint64_t length) override;
  void WrittenObjectSettled(const CLOUDURI& uri, bool landed) override;
  [[nodiscard]] bool UpdateAttributeSubdir(const std::set<std::string>& removals,
                                           const std::vector<std::string>& creations, unsigned workers) override;
  // Rewrites each entry's object metadata; returns the entries that failed.
  [[nodiscard]] std::vector<AttributeCacheEntry> UpdateObjectMetadataBatch(
      const std::vector<AttributeCacheEntry>& entries, unsigned workers);
  // A copy of the object onto itself with the pairs as new metadata, tags
  // and ACL kept; 0, or -1 with errno set.
  [[nodiscard]] int UpdateObjectMetadata(const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& pairs);

  // ---- The attribute worker (S3AttributeWorker.cpp) ----
  // Writes the pending attribute changes older than ageLimitMs (all for
  // 0): attribute objects, then object metadata where the bucket keeps it.
  // Entries that could not be written stay pending.
  void FlushPendingAttributes(uint32_t ageLimitMs);

  // ---- Consolidation (S3ConsolidationDriver.cpp) ----
  [[nodiscard]] bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                              const consolidation::Listing& listing,
                                                              const consolidation::Listing& hiddenListing,
                                                              uint64_t period, uint64_t offset) override;
  [[nodiscard]] int FillConsolidationListing(const std::string& location,
                                             consolidation::ConsolidationListingQueue& queue) override;
  bool ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) override;
  // Whether the worker was asked to stop (read without its mutex).
  [[nodiscard]] bool WorkerStopping();
  // The clock of the passes' cut-off and ages; the system's by default.
  // Tests move it instead of waiting; it must outlive this.
  void SetConsolidationClock(const consolidation::ConsolidationClock* clock) { consolidationClock_ = clock; }

  // ---- Directories and removal (S3DirOps.cpp, S3RemoveOps.cpp) ----
  // Both return before the bucket holds (or has lost) the objects: mkdir's
  // writes run on "gen_pool", rmdir's deletes on the deleted-objects queue.
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  // Queues the object's deletion (lock files on "write-condition" buckets
  // go at once; EIO when that delete fails). ENOENT for a name the cache
  // holds as missing or deleted, EISDIR for a directory.
  [[nodiscard]] int remoteRm(const char* path, int flags) override;
  void SettleQueuedDelete(const char* path) override;
  // Returns once no live process holds the directory (URI text with its
  // trailing "/") as create-requested; polls every 10 ms.
  void WaitForCreate(const std::string& directory);
  // The client of the bucket an operation is about to change; null with
  // EPERM when refused, with EINVAL when the bucket has no client.
  [[nodiscard]] std::shared_ptr<S3Client> ClientToChange(const std::string& uri, bool refused);

  // ---- Server-side copy and rename (S3MoveOps.cpp) ----
  // With noReplace an existing destination fails with EEXIST, whatever it is.
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  [[nodiscard]] int move(const std::string& from, const std::string& to, int reserved, bool updateCache,
                         bool noReplace) override;
  // The whole object, on the server.
  [[nodiscard]] int copyFile(const std::string& from, const std::string& to,
                             int64_t length) override;
  // Copies one object (or a directory object) on the server, then its tags
  // and ACL, which two short-lived threads read from the source while the
  // copy runs: 0; -1 with errno; -2 with errno untouched for a directory
  // without its object when the destination bucket has no directory markers.
  [[nodiscard]] int ServerCopy(const std::string& from, const std::string& to, int reserved, bool updateCache,
                               const std::vector<std::pair<std::string, std::string>>& metadata,
                               bool noReplace);
  // Returns once no other live process uploads either object (polls every
  // 10 ms).
  void WaitWhileEitherIsBusy(const CLOUDURI& source, const std::string& fromUri, const CLOUDURI& destination,
                             const std::string& toUri);
  // Re-files the POSIX attributes of an object a copy or move put at path;
  // a move's inode number (the name's from before it moved; 0: none) is
  // kept with them.
  void RefreshMovedAttributes(const std::shared_ptr<S3Client>& client, const std::string& path,
                              uint64_t inode = 0);
  // The number a name shows before it moves, where the bucket keeps POSIX
  // attributes; 0 otherwise, or when the name is not known.
  [[nodiscard]] uint64_t InodeBeforeMove(const std::string& uri, const std::shared_ptr<S3Client>& client);
  // Moves a symbolic link or a name of the hard-link family: 0 or -1.
  [[nodiscard]] int MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& record,
                                  const std::string& to);
  // The tree move's result: items moved, or minus them (-1 for none) after a failure.
  [[nodiscard]] int64_t MoveTreeRecurse(const std::string& from, const std::string& to);
  // The items moved; 0 when the tree move failed.
  [[nodiscard]] int64_t MoveDirectoryTree(const std::string& from, const std::string& to);

  // ---- Tags and ACL kept across copies and rewrites (S3RemoteMetadataOps.cpp) ----
  // Copies the tags and ACL of from onto to (both objects under one access
  // key and payer, else EXDEV); false after a failed copy of either.
  [[nodiscard]] bool CloneObjectMetadata(const char* from, const char* to) override;
  [[nodiscard]] ObjectRemoteMetadataRef DownloadMetadata(const char* path) override;
  [[nodiscard]] int UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) override;

  // ---- The object, its hooks and small operations (S3ClientFS.cpp) ----
  [[nodiscard]] std::string_view SchemeName() const override { return "s3"; }
  [[nodiscard]] std::string_view HelperName() const override { return "s3helper"; }
  [[nodiscard]] CLOUDURI ParseUri(const char* path) override;
  // 2 for a path that holds an access-point ARN, else 1.
  [[nodiscard]] int BucketComponentCount(const char* path) override;
  // lock true marks the path's bucket POSIX-enabled for this process.
  int pathLock(const std::string& path, bool lock) override;
  void OnForkChild() override;
  void AttachToManager() override;
  void Shutdown(bool destroy) override;
  [[nodiscard]] bool PosixEnabledFor(const Credentials& credentials) override;
  // Both buckets under one access key, and within one region or a source
  // small enough for a multipart copy (below 2013265920001 bytes).
  [[nodiscard]] bool CanCopyBetween(const char* from, const char* to) override;

  // The map of this file system's metadata cache, made on first use.
  [[nodiscard]] CommonCacheMetadataMap* MetadataMap() override;
  [[nodiscard]] S3CachedMetadata& Cache();
  // The manager with this file system's cache attached.
  [[nodiscard]] S3ClientManager& Manager();
  [[nodiscard]] std::shared_ptr<S3Client> ClientFor(const std::string& uri, bool skipPosix);

  // The path's URI text and location; false with ENAMETOOLONG when the key
  // does not fit the bucket's limits.
  [[nodiscard]] bool ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location);
  // stat of a URI ParseWithinLimits gave; errno is set back to saved on
  // success, and *clientOut (when given) is the client of a found record.
  [[nodiscard]] int StatParsed(std::string uri, const CLOUDURI& cu, struct stat* st, bool* enforced, int saved,
                               std::shared_ptr<S3Client>* clientOut);
  // The st_ino stat reports for a record: the number kept with its
  // attributes, else one from its path (a file's mixed with its time).
  [[nodiscard]] static uint64_t InodeNumberOf(const CloudList::TransportRecord& record);

  // setAttr of the path with only the modification time = now.
  void TouchMTime(const std::string& path);
  // TouchMTime of the path's parent; a trailing "/" is ignored, and a path
  // without a "/" before its last character changes nothing.
  void TouchParentMTime(const std::string& path);

  // The folders above a name that do not exist yet, nearest first; they
  // come into being with the name, as an object store makes them.
  [[nodiscard]] std::vector<std::string> FoldersMissingAbove(const std::string& uri);
  // Gives folders that came into being on the way the mode and owner a
  // mkdir of this process would have given them.
  void SetMadeOnTheWay(const std::vector<std::string>& folders);

  // Starts the POSIX attribute worker when POSIX attributes apply to the
  // bucket settings (or TAVO_ENABLE_SG_CLEANUP is set): once, under one
  // mutex, and returns when the thread runs.
  void StartAttributeWorker(const Credentials& settings);
  [[nodiscard]] bool AttributeWorkerStarted();

 private:
  // After the copy handler's constructor: 0 to go on, -1 or -2 to stop.
  [[nodiscard]] int CheckCopySource(S3CopyFileHandler& handler, const std::shared_ptr<S3Client>& destination,
                                    const std::string& from, const std::string& to, int savedErrno);

 public:

  // The largest source CanCopyBetween lets cross regions: 7500 parts of 256 MiB.
  static constexpr uint64_t kCrossRegionCopyLimit = 2013265920001ULL;

 private:
  // The two kinds of pin request of setXattr (S3XattrOps.cpp).
  bool PinDirectory(const char* path, const std::string& uri, int request);
  bool PinFile(const char* path, const std::string& uri, int request);

  std::atomic<S3CachedMetadata*> cache_{nullptr};
  std::unique_ptr<S3CachePosixModes> posixModes_;
  std::atomic<bool> attached_{false};  // the manager knows posixModes_
  std::mutex workerMutex_;             // guards worker_ and its start
  std::unique_ptr<AttributeCacheThreadStruct> worker_;
  // worker_ while its thread runs, for reading the stop flag without
  // workerMutex_ (Shutdown holds that while it joins the thread).
  std::atomic<AttributeCacheThreadStruct*> runningWorker_{nullptr};
  std::unique_ptr<S3DeletedObjectsQueue> queue_;
  S3PinCache* pins_ = nullptr;
  const consolidation::ConsolidationClock* consolidationClock_ = &consolidation::SystemConsolidationClock();
  // This file system's registration as the disk cache's s3 identity source.
  uint64_t etagFetcher_ = 0;
};

// Whether the path's extension (after its last '.', lower-cased) is one
// of the write-condition names of the runtime settings ("prlock", "lck").
[[nodiscard]] bool matchesWriteConditionPattern(const std::string& path);

// A bucket name that is not empty, "." or "/".
[[nodiscard]] bool NamesABucket(const CLOUDURI& uri);

// The bucket root: the prefix empty or "/", the name empty.
[[nodiscard]] bool IsBucketRoot(const CLOUDURI& uri);
