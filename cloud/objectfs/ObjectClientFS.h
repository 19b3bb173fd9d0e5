// ObjectClientFS: the half of a cloud file system (S3, GCS, Azure) that is
// the same on every object store: the metadata cache it holds, its client
// manager with the bucket POSIX modes attached on first use, the client of
// a path, path limits, bucket locks, the POSIX switch and the small
// operations built on them, and the POSIX attribute worker with its
// writers and consolidation passes. A derived file system names its
// cloud's cache, manager and client types through the hooks below and
// keeps the object calls of its cloud.
//
// Thread-safe: the cache pointer and the attached flag are atomics, the
// worker has its own mutex, and the rest is the cache's and manager's own. The cache and manager are reached
// only on first use, so a process that never touches a cloud builds
// neither.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "clientfs/RemoteClientFS.h"
#include "cloud/client/CloudClient.h"
#include "cloud/client/CloudClientManager.h"
#include "cloud/client/PosixModeStore.h"
#include "consolidation/ConsolidationClock.h"

class CommonCacheMetadata;
class ObjectDeletedObjectsQueue;
struct StatInfoResult;
class WriteFileCloud;
class CommonCacheMetadataMap;
struct AttributeCacheEntry;
namespace CloudList {
class TransportRecord;
}
namespace consolidation {
class ConsolidationObjectStore;
class MarkerStore;
}

class ObjectClientFS : public RemoteClientFS {
 public:
  // Over a cache of the caller's (tests), which must outlive this object;
  // null takes the cloud's process cache on first use.
  explicit ObjectClientFS(CommonCacheMetadata* cache);
  ~ObjectClientFS() override;

  // The metadata cache of this file system, and its record map.
  [[nodiscard]] CommonCacheMetadata& ObjectCache();
  [[nodiscard]] CommonCacheMetadataMap* MetadataMap() override;
  // The cloud's manager with this file system's POSIX modes attached.
  [[nodiscard]] CloudClientManager& ObjectManager();
  [[nodiscard]] std::shared_ptr<CloudClient> CloudClientFor(const std::string& uri, bool skipPosix);

  // The path's URI text and location; false with ENAMETOOLONG when the key
  // does not fit the bucket's limits.
  [[nodiscard]] bool ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location);
  // The same, and *client the bucket's client that gave the limits (null
  // for a bucket root or the scheme root, whose names need none): a stat
  // goes on with it rather than looking the client up again.
  [[nodiscard]] bool ParseWithinLimits(const char* path, std::string* uri, CLOUDURI* location,
                                       std::shared_ptr<CloudClient>* client);
  // Its second half, for a URI text and location the caller already has.
  [[nodiscard]] bool WithinLimits(const std::string& uri, const CLOUDURI& location,
                                  std::shared_ptr<CloudClient>* client);
  // lock true marks the path's bucket POSIX-enabled for this process.
  int pathLock(const std::string& path, bool lock) override;
  [[nodiscard]] bool PosixEnabledFor(const Credentials& credentials) override;

  // setAttr of the path with only the modification time = now.
  void TouchMTime(const std::string& path);
  // TouchMTime of the path's parent; a trailing "/" is ignored, and a path
  // without a "/" before its last character changes nothing.
  void TouchParentMTime(const std::string& path);

  // ---- Opening files (ObjectOpenOps.cpp) ----
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode,
                                                       int options) override;
  // A RemoteFile for reading, a CloudClientWriteFile for writing, whose
  // upload creates the object at the first flush or close.
  [[nodiscard]] std::unique_ptr<ClientFile> physicalOpen(const std::string& path, uint64_t size,
                                                         int flags, mode_t mode,
                                                         int options) override;

  // ---- Status, attributes and size (ObjectStatOps.cpp) ----
  // *enforced (when given): whether permissions are enforced for the bucket.
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow, bool* enforced) override;
  [[nodiscard]] int statLocated(const char* path, const std::string& uri, const CLOUDURI& location, struct stat* st,
                                bool follow, bool* enforced) override;
  [[nodiscard]] bool fileType(const char* path, bool wantFile) override;
  [[nodiscard]] int GetFileSize(const char* path, uint64_t* size) override;
  // Base64 of the BLAKE3 digest of path, size, ETag and modification time:
  // 44 characters, changed by any change of the object.
  [[nodiscard]] VersionTag GetVersionTag(const char* path) override;
  // The same; fresh asks the server rather than the stored record, and
  // *etag (when given) gets the ETag the tag was made of.
  [[nodiscard]] VersionTag VersionTagOf(const char* path, bool fresh, std::string* etag);
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& change) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;
  // -1 with EOPNOTSUPP; the buffer is not touched (statvfs of cloud paths
  // is composed from pathconf's limits).
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  // Whether a folder's st_nlink is counted: the count lists the folder
  // from the store, a cost in every create when only its type or its
  // existence is wanted; skipped, it is 1.
  enum class LinkCount { kCounted, kSkipped };
  // stat of a URI ParseWithinLimits gave; errno is set back to saved on
  // success, and *clientOut (when given) is the client of a found record.
  // known, when given, is the client ParseWithinLimits found for it.
  [[nodiscard]] int StatParsed(const std::string& uri, const CLOUDURI& cu, struct stat* st, bool* enforced, int saved,
                               std::shared_ptr<CloudClient>* clientOut,
                               std::shared_ptr<CloudClient> known = nullptr,
                               LinkCount links = LinkCount::kCounted);
  // The limits pathconf answers for a bucket of these credentials.
  static void LimitsOf(const Credentials& credentials, uint64_t* maxPathLength, uint64_t* maxNameLength);
  // The st_ino stat reports for a record: the number kept with its
  // attributes, else one from its path (a file's mixed with its time).
  [[nodiscard]] static uint64_t InodeNumberOf(const CloudList::TransportRecord& record);

  // ---- The POSIX attribute worker (ObjectAttributeWorker.cpp) ----
  // Starts the worker thread when POSIX attributes apply to the bucket
  // settings (or marker cleanup is on): once, under one mutex, and
  // returns when the thread runs. setAttr calls it for a change it filed.
  void StartAttributeWorker(const Credentials& settings);
  // Starts the worker for the process's own POSIX switch.
  void AttachToManager() override { StartAttributeWorker(Credentials()); }
  [[nodiscard]] bool AttributeWorkerStarted();
  // Whether the worker was asked to stop (read without its mutex).
  [[nodiscard]] bool WorkerStopping();
  // Writes the pending attribute changes older than ageLimitMs (all for
  // 0): attribute objects, then object metadata where the bucket keeps it.
  // Entries that could not be written stay pending, and so do those of a
  // folder on its way out or whose lookup did not answer; a folder the
  // lookup answers absent drops its entries.
  void FlushPendingAttributes(uint32_t ageLimitMs);
  // What a flush finds of the folder (URI text, no trailing "/") an entry
  // is recorded in.
  enum class FolderState { kThere, kGone, kUnsettled };
  [[nodiscard]] FolderState FolderStateFor(const std::string& folder);

  // ---- Attribute writers (ObjectPosixMetadata.cpp) ----
  [[nodiscard]] bool UpdateAttributeSubdir(const std::set<std::string>& removals,
                                           const std::vector<std::string>& creations, unsigned workers) override;
  // Sets each entry's POSIX pairs on its object; returns the entries that
  // failed.
  [[nodiscard]] std::vector<AttributeCacheEntry> UpdateObjectMetadataBatch(
      const std::vector<AttributeCacheEntry>& entries, unsigned workers);
  // Sets the pairs on the object at path, other user metadata kept: 0, or
  // -1 with errno (EINVAL when the bucket has no client).
  [[nodiscard]] int UpdateObjectMetadata(const std::string& path,
                                         const std::vector<std::pair<std::string, std::string>>& pairs);

  // ---- Consolidation (ObjectConsolidationDriver.cpp) ----
  [[nodiscard]] bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                              const consolidation::Listing& listing,
                                                              const consolidation::Listing& hiddenListing,
                                                              uint64_t period, uint64_t offset) override;
  bool ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) override;
  // The clock of the passes' cut-off and ages; the system's by default.
  // Tests move it instead of waiting; it must outlive this.
  void SetConsolidationClock(const consolidation::ConsolidationClock* clock) { consolidationClock_ = clock; }
  // The marker requests of the directory's bucket; null where the cloud
  // keeps no markers (the default) or the bucket has no client.
  [[nodiscard]] virtual std::shared_ptr<consolidation::MarkerStore> MarkerStoreFor(const std::string& directory) {
    return nullptr;
  }
  // Whether a pass also lists buckets without POSIX attributes (for their
  // markers). Default: no, their trees are not walked.
  [[nodiscard]] virtual bool ConsolidatesPlainBuckets() const { return false; }
  // Whether FillConsolidationListing lists a whole root for the flat
  // pass. Default: no, a pass walks the tree directory by directory.
  [[nodiscard]] virtual bool ListsWholeRoots() const { return false; }
  // The fresh listings of a directory that a consolidation's store asks for.
  bool FetchConsolidationRecords(const std::shared_ptr<CloudClient>& client, const std::string& directory,
                                 consolidation::Listing& listing, consolidation::Listing& hiddenListing);

  // The folders above a name that do not exist yet, nearest first; they
  // come into being with the name, as an object store makes them.
  [[nodiscard]] std::vector<std::string> FoldersMissingAbove(const std::string& uri);
  // Gives folders that came into being on the way the mode and owner a
  // mkdir of this process would have given them.
  void SetMadeOnTheWay(const std::vector<std::string>& folders);

  // ---- Control attributes (ObjectXattrOps.cpp) ----
  // Reading: "user.lv.qkmanBucket" (1 when the path's bucket is listed)
  // and "user.lv.pathconf_PC_PATH_MAX" (the bytes left for names under
  // the path), as integers as wide as the caller's buffer. Writing:
  // "lv.dircacheReset", "user.lv.posixAttrTrace", "user.lv.TrackChanges",
  // then the cloud's own names (SetOtherXattr). Anything else EOPNOTSUPP
  // (EPERM at the bucket root).
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer, size_t* size) override;
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  // Lists nothing: the file system keeps no extended attributes.
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  // The two POSIX ACL names go to setXattr with no value where the bucket
  // keeps POSIX attributes; anything else EOPNOTSUPP.
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;

  // ---- Removal (ObjectRemoveOps.cpp) ----
  // Queues the object's deletion (what the cloud deletes at once goes
  // before the call returns; EIO when that delete fails). ENOENT for a name
  // the cache holds as missing or deleted, EISDIR for a directory.
  [[nodiscard]] int remoteRm(const char* path, int flags) override;
  void SettleQueuedDelete(const char* path) override;

  // ---- Directories (ObjectDirOps.cpp) ----
  // Both return before the bucket holds (or has lost) the objects: mkdir's
  // writes run on "gen_pool", rmdir's deletes on the deleted-objects queue.
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  // Returns once no live process holds the directory (URI text with its
  // trailing "/") as create-requested; polls every 10 ms.
  void WaitForCreate(const std::string& directory);
  // The client of the bucket an operation is about to change; null with
  // EPERM when refused, with EINVAL when the bucket has no client.
  [[nodiscard]] std::shared_ptr<CloudClient> CloudClientToChange(const std::string& uri, bool refused);

  // ---- The cloud's deletions, for the deleted-objects queue ----
  // Whether the bucket's deletes go one key per request, and so one entry
  // per job.
  [[nodiscard]] virtual bool DeletesOneByOne(const CloudClient& client) = 0;
  // Deletes objects of one bucket (directory objects with directories);
  // the URI texts of those that could not be deleted. stillDoomed (may be
  // empty) tells a retry pass whether an object is still to go.
  [[nodiscard]] virtual std::vector<std::string> DeleteObjects(
      const std::shared_ptr<CloudClient>& client, const std::string& bucket, const std::vector<CLOUDURI>& objects,
      bool oneByOne, bool directories, const std::function<bool(const CLOUDURI&)>& stillDoomed) = 0;
  // Deletes the attribute objects of a directory's hidden folder: 0, or -1
  // with errno. With stop the listing first looks, and sets *stop (nothing
  // deleted) where a closer look is needed. Sent once: the queue retries.
  [[nodiscard]] virtual int RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client,
                                                      const CLOUDURI& directory, bool oneByOne, bool* stop) = 0;
  // The name that retry logs.
  [[nodiscard]] virtual const char* HiddenFolderRemovalName(bool oneByOne) = 0;
  // The object that stands for a directory, and back from its URI text to
  // the directory's path as the cache knows it.
  [[nodiscard]] virtual CLOUDURI DirectoryObjectOf(const CloudClient& client, const CLOUDURI& directory) = 0;
  [[nodiscard]] virtual std::string DirectoryOfObject(const CloudClient& client, const std::string& objectPath) = 0;

  // ---- Rename, server-side copy and move (ObjectMoveOps.cpp) ----
  // A file moves by a server-side copy and the removal of its source, a
  // link through the cache's link operations, a directory by the shared
  // tree move. With noReplace an existing destination fails with EEXIST,
  // whatever it is: the cache is asked first, then the copy is made on
  // the condition that the name is free.
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  // The copy, the source's removal and the cache's record of both: 0; -1
  // with errno; -2 with errno untouched for a directory without its object.
  [[nodiscard]] int move(const std::string& from, const std::string& to, int reserved, bool updateCache,
                         bool noReplace) override;
  // The whole object, on the server.
  [[nodiscard]] int copyFile(const std::string& from, const std::string& to, int64_t length) override;
  // Returns once no other live process uploads either object (polls every
  // 10 ms).
  void WaitWhileEitherIsBusy(const CLOUDURI& source, const std::string& fromUri, const CLOUDURI& destination,
                             const std::string& toUri);
  // Re-files the POSIX attributes of an object a copy or move put at path;
  // a move's inode number (the name's from before it moved; 0: none) is
  // kept with them.
  void RefreshMovedAttributes(const std::shared_ptr<CloudClient>& client, const std::string& path,
                              uint64_t inode = 0);
  // The number a name shows before it moves, where the bucket keeps POSIX
  // attributes; 0 otherwise, or when the name is not known.
  [[nodiscard]] uint64_t InodeBeforeMove(const std::string& uri, const std::shared_ptr<CloudClient>& client);
  // Moves a symbolic link or a name of the hard-link family: 0 or -1.
  [[nodiscard]] int MoveLinkEntry(const std::shared_ptr<CloudList::TransportRecord>& record, const std::string& to);
  // The tree move's result: items moved, or minus them (-1 for none) after a failure.
  [[nodiscard]] int64_t MoveTreeRecurse(const std::string& from, const std::string& to);
  // The items moved; 0 (errno the first failure's) when the tree move failed.
  [[nodiscard]] int64_t MoveDirectoryTree(const std::string& from, const std::string& to);

  // ---- Links (ObjectLinkOps.cpp) ----
  // Only where the bucket keeps POSIX attributes: the metadata cache keeps
  // the records and writes their hidden-folder objects through the
  // cloud's link-object hooks below.
  [[nodiscard]] std::string readlink(const char* path, bool* hardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] bool symlink(const char* target, const char* linkPath) override;

  // ---- The cloud's copy and link objects ----
  // Copies one object (or a directory object) on the server: 0; -1 with
  // errno (EEXIST when noReplace found the destination taken); -2 with
  // errno untouched for a directory without its object. updateCache
  // records the copy in the cache.
  [[nodiscard]] virtual int CopyObject(const std::string& from, const std::string& to, bool updateCache,
                                       bool noReplace) = 0;
  // The two ends of a copy, as BeginCopy found them.
  struct CopyEnds {
    std::string fromUri, toUri;
    CLOUDURI source, destination;
    std::shared_ptr<CloudClient> sourceClient, destinationClient;
    bool directory = false;  // both names end with "/"
  };
  // The first steps of a cloud's CopyObject: waits while either object is
  // uploaded, finds both clients and checks that both names or neither
  // end with "/". False with errno: EINVAL for an empty name, ENOENT
  // without a client, ENOSYS for mismatched suffixes (logged).
  [[nodiscard]] bool BeginCopy(const std::string& from, const std::string& to, CopyEnds* ends);
  // An empty object at the location (0, else -1), and its deletion (0, else
  // -1): what the cache's link operations write and remove.
  [[nodiscard]] virtual int CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) = 0;
  [[nodiscard]] virtual int RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) = 0;
  // The two hooks as the cache's link operations take them.
  using LinkObjectCall = std::function<int(const std::shared_ptr<CloudClient>&, const CLOUDURI&)>;
  [[nodiscard]] LinkObjectCall LinkObjectCreator();
  [[nodiscard]] LinkObjectCall LinkObjectRemover();

  // -1 with the listing's errno (EIO when it left none) when the directory
  // could not be listed, so that an unreadable folder never looks empty.
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  // EOPNOTSUPP.
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags, mode_t mode) override;

 protected:
  // Runs one creation of mkdir on "gen_pool" (or here when the pool no
  // longer takes work). Whatever its outcome, the create-requested mark of
  // the directory and of its marked ancestors goes. mkdir has long returned
  // 0, so a failed creation is logged with the path and lets the
  // directory's record expire: the next lookup asks the bucket instead of
  // showing a directory that is not there.
  void QueueCreation(std::function<int()> create, const std::string& dirPath);

  // ---- The cloud's part of the control attributes ----
  // The bucket "user.lv.qkmanBucket" looks for, the URI whose listing
  // holds it and the URI whose client asks for that listing
  // (*namesNoObject: that URI names no object); false (EINVAL) when the
  // path names no bucket. Default: the text before the path's first "/",
  // in the listing of the root, by the root's client.
  [[nodiscard]] virtual bool BucketQuery(const char* path, std::string* bucket, std::string* listingUri,
                                         std::string* clientUri, bool* namesNoObject);
  // Whether "user.lv.dircacheReset" is a cache reset as "lv.dircacheReset"
  // is. Default: no, it is an ordinary (refused) name.
  [[nodiscard]] virtual bool TakesUserDircacheReset() const { return false; }
  // After a cache reset for uri. Default: nothing.
  virtual void AfterCacheReset(const std::string& uri) {}
  // "user.lv.TrackChanges" for uri. Default: EOPNOTSUPP, for a cloud
  // whose changes are not received yet.
  [[nodiscard]] virtual bool TrackChanges(const std::string& uri);
  // setXattr of a name that is no control attribute, below the bucket
  // root; uri ends with "/" unless the path is a file or a link. Default:
  // EOPNOTSUPP.
  [[nodiscard]] virtual bool SetOtherXattr(const char* path, const std::string& uri, const std::string& name,
                                           const void* value, size_t size);

  // ---- The cloud's part ----
  // Queues (QueueCreation) the writes of the objects that make a new
  // directory.
  virtual void QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                     const std::string& dirPath) = 0;
  // The removal of a link's name where the bucket keeps POSIX attributes
  // (the record rec is the name's): 1 to go on removing the name's object,
  // 0 when done, -1 with errno. *markedLink set: the name is taken away
  // by a marker, and no object is deleted. A hard-link name gives up its
  // place in the family, an original hands its data to its last name
  // first (ObjectLinkOps.cpp).
  [[nodiscard]] virtual int RemoveLinkName(const StatInfoResult& rec, const CLOUDURI& location, const std::string& uri,
                                           const std::shared_ptr<CloudClient>& client, bool posix, bool* markedLink);
  // Deletes a moved file's source at once, before the cache records the
  // move: 0 to go on (remoteRm then forgets the name and its attribute
  // records), or -1 with errno when the source stays (the override settles
  // the copy and the cache). Default: 0 with no request, the deletion
  // queue that remoteRm feeds removes the source.
  [[nodiscard]] virtual int DeleteMovedSource(const std::string& fromUri, const std::string& toUri,
                                              const std::shared_ptr<CloudClient>& sourceClient,
                                              const std::shared_ptr<CloudClient>& destinationClient) {
    return 0;
  }
  // Whether remoteRm deletes the object at once rather than through the
  // queue, and that delete (0, or -1). Default: never.
  [[nodiscard]] virtual bool DeletesAtOnce(const CloudClient& client, const std::string& uri) { return false; }
  [[nodiscard]] virtual int DeleteObjectNow(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                            uint32_t objectFlags) {
    return -1;
  }
  // Whether mkdir finds the directory in the bucket although the cache
  // holds it as absent. Default: no.
  [[nodiscard]] virtual bool DirectoryOnServer(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                               const std::string& uri) {
    return false;
  }
  // After rmdir queued the directory's deletion. Default: nothing.
  virtual void DirectoryRemoved(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory) {}
  // The attribute worker's lock, held by rmdir so that a removal does not
  // interleave with a pass; empty when no worker runs.
  [[nodiscard]] std::unique_lock<std::mutex> HoldAttributeWorker();

  // ---- The cloud's part of the attribute worker ----
  // The names of the worker's thread and of its writer pools, and the
  // metadata key style of consolidation::PosixMetadataPairs.
  struct AttributeWriterNames {
    const char* thread;
    const char* objectPool;
    const char* metadataPool;
    unsigned metadataKind;
  };
  [[nodiscard]] virtual AttributeWriterNames WriterNames() const = 0;
  // Whether directory-marker cleanup (TAVO_ENABLE_SG_CLEANUP) applies.
  // Default: no, the cloud keeps no markers.
  [[nodiscard]] virtual bool MarkerCleanup() { return false; }
  // The key the flush groups a hidden folder's entries under, which the
  // attribute-object names are built on. Default: its URI text.
  [[nodiscard]] virtual std::string HiddenFolderKey(const CLOUDURI& hidden) { return UriText(hidden); }
  // One attribute object of a hidden folder: deleted (its result is not
  // examined) and created empty (0, or non-zero).
  virtual int DeleteAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) = 0;
  [[nodiscard]] virtual int CreateAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) = 0;
  // Sets the pairs on the object uri (uriText its URI text), keeping its
  // other user metadata; UpdateObjectMetadata has waited for its upload.
  // 0, or -1 with errno (the change stays pending).
  [[nodiscard]] virtual int WriteObjectMetadata(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                                const std::string& uriText,
                                                const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
  // The object requests of a consolidation in the client's bucket.
  [[nodiscard]] virtual std::unique_ptr<consolidation::ConsolidationObjectStore> MakeConsolidationStore(
      const std::shared_ptr<CloudClient>& client) = 0;
  // Stops the worker (its last flush writes every pending change) and
  // drops it; nothing when none runs.
  void StopAttributeWorker();
  // After fork: the parent's worker thread does not exist here.
  void ForgetAttributeWorkerInChild();
  // Writes the empty object of a new name now (an open for reading that
  // creates, or a create under a write condition): 0, or -1 with errno
  // (EEXIST when the condition found the name taken).
  [[nodiscard]] virtual int CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                              bool writeCondition) = 0;
  // Whether a creating open of uri must win the name on the server at
  // once, failing with EEXIST when another process holds it. Default: no.
  [[nodiscard]] virtual bool CreatesUnderWriteCondition(const CloudClient& client, const std::string& uri,
                                                        int flags) {
    return false;
  }
  // The RemoteFile cloud type of this file system's readers.
  [[nodiscard]] virtual int ReadFileCloud() const = 0;
  // The cloud side of a write file on the client's bucket.
  [[nodiscard]] virtual std::unique_ptr<WriteFileCloud> MakeWriteFileCloud(
      const std::shared_ptr<CloudClient>& client) = 0;
  // Whether stat asks the server about a name the cache holds no record
  // of. Default: no.
  [[nodiscard]] virtual bool AsksServerWhenMissing(const std::string& uri) { return false; }
  // The cloud's process-wide metadata cache, created on first call.
  [[nodiscard]] virtual CommonCacheMetadata& ProcessCache() = 0;
  // The cloud's process-wide manager, created on first call.
  [[nodiscard]] virtual CloudClientManager& ManagerInstance() = 0;
  // The manager's pointer to the store of bucket POSIX modes.
  virtual void SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) = 0;
  [[nodiscard]] virtual PosixModeStore* ManagerPosixModes(CloudClientManager& manager) = 0;

  // For the derived destructor, while its hooks still work: the manager,
  // which outlives this object, stops asking the cache through it.
  void DetachFromManager();
  // After fork or a destroying shut-down: the next use attaches again.
  void ForgetManager() { attached_.store(false); }
  [[nodiscard]] bool AttachedToManager() const { return attached_.load(); }
  // The cache when one was taken; null otherwise (nothing made).
  [[nodiscard]] CommonCacheMetadata* CacheIfMade() const { return cache_.load(); }

  // Files this file system as the disk cache's identity source of its
  // scheme's objects (SchemeName()), and withdraws it: a derived
  // constructor files, its destructor withdraws before anything the answer
  // needs goes. The identity is the version tag asked of the server when
  // an instance starts: a stored tag may be up to its validity period old,
  // and cached bytes of a rewritten object must never serve.
  void FileDiskCacheIdentity();
  void WithdrawDiskCacheIdentity();
  // The text by which a reader's fetches pin the version of the object a
  // record lists (ObjectVersionPin): its ETag, unless the cloud pins by
  // something else.
  [[nodiscard]] virtual std::string ReadVersionOf(const CloudList::TransportRecord& record) const;

  // The queue of this file system's removals; null only after Shutdown of
  // a derived one that drops it.
  std::unique_ptr<ObjectDeletedObjectsQueue> queue_;

 private:
  std::mutex workerMutex_;  // guards worker_ and its start
  std::unique_ptr<AttributeCacheThreadStruct> worker_;
  // worker_ while its thread runs, for reading the stop flag without
  // workerMutex_ (Shutdown holds that while it joins the thread).
  std::atomic<AttributeCacheThreadStruct*> runningWorker_{nullptr};
  const consolidation::ConsolidationClock* consolidationClock_ = &consolidation::SystemConsolidationClock();
  std::atomic<CommonCacheMetadata*> cache_{nullptr};
  std::unique_ptr<PosixModeStore> posixModes_;
  std::atomic<bool> attached_{false};  // the manager knows posixModes_
  uint64_t identityRegistration_ = 0;   // FileDiskCacheIdentity's, 0 when none
};

// A bucket name that is not empty, "." or "/".
[[nodiscard]] bool NamesABucket(const CLOUDURI& uri);

// The bucket root: the prefix empty or "/", the name empty.
[[nodiscard]] bool IsBucketRoot(const CLOUDURI& uri);
