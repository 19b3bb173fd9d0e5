// S3ClientFS: the file system of the scheme "s3". Every POSIX operation on
// an "s3://" path (or the same object under the virtual root) reaches the
// bucket here: the bucket's S3Client comes anew from S3ClientManager for
// each operation, and what lies at a path comes from the S3 metadata cache,
// which lists the bucket when it cannot answer from the shared store.
//
// The object is thin and has no lock of its own (the attribute worker's
// are ObjectClientFS's): any thread may call any operation. Operations
// that succeed leave errno as it was; failures answer -1, false or null
// with errno set (GetVersionTag carries its error in the result).
// Returned files belong to the caller.
//
// Extended attributes are a control channel ("user.lv." names); POSIX
// attribute changes reach the bucket from the "s3_posix" worker thread
// (cloud/objectfs/ObjectAttributeWorker.h), which also starts
// consolidation once a period.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/objectfs/ObjectClientFS.h"
#include "cloud/client/Credentials.h"
#include "consolidation/ConsolidationClock.h"

class CommonCacheMetadataMap;
class S3CachedMetadata;
class S3PinCache;
struct AttributeCacheEntry;
class S3Client;
class S3ClientManager;
class S3CopyFileHandler;
namespace CloudList {
class TransportRecord;
}

class S3ClientFS final : public ObjectClientFS {
 public:
  // Wipes the metadata cache when "__TAVO_DELETE_CACHE__" is in the
  // environment, whatever its value.
  S3ClientFS();
  // Over a cache of the caller's (tests), which must outlive this object.
  explicit S3ClientFS(S3CachedMetadata* cache);
  // Shutdown must have run when the attribute worker was started.
  ~S3ClientFS() override;


  // ---- Links (ObjectLinkOps.cpp), through the S3 object hooks ----
  [[nodiscard]] int CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;

  // ---- Pins and S3's own control attributes (S3XattrOps.cpp) ----
  // "user.lv.isPinned": the object's pin state; every other name is the
  // base's.
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer, size_t* size) override;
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

  // ---- Consolidation (S3Consolidation.cpp) ----
  [[nodiscard]] int FillConsolidationListing(const std::string& location,
                                             consolidation::ConsolidationListingQueue& queue) override;
  [[nodiscard]] std::shared_ptr<consolidation::MarkerStore> MarkerStoreFor(const std::string& directory) override;
  // The markers of StorageGRID cleanup are in every bucket.
  [[nodiscard]] bool ConsolidatesPlainBuckets() const override { return true; }
  [[nodiscard]] bool ListsWholeRoots() const override { return true; }

  // CloudClientToChange as an S3 client (S3DirMarkers.cpp).
  [[nodiscard]] std::shared_ptr<S3Client> ClientToChange(const std::string& uri, bool refused);

  // ---- Server-side copy (S3MoveOps.cpp); rename and move are the base's ----
  // ServerCopy without new metadata.
  [[nodiscard]] int CopyObject(const std::string& from, const std::string& to, bool updateCache,
                               bool noReplace) override;
  // Copies one object (or a directory object) on the server, then its tags
  // and ACL, which two short-lived threads read from the source while the
  // copy runs: 0; -1 with errno; -2 with errno untouched for a directory
  // without its object when the destination bucket has no directory markers.
  [[nodiscard]] int ServerCopy(const std::string& from, const std::string& to, int reserved, bool updateCache,
                               const std::vector<std::pair<std::string, std::string>>& metadata,
                               bool noReplace);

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
  void OnForkChild() override;
  void Shutdown(bool destroy) override;
  // Both buckets under one access key, and within one region or a source
  // small enough for a multipart copy (below 2013265920001 bytes).
  [[nodiscard]] bool CanCopyBetween(const char* from, const char* to) override;

  [[nodiscard]] S3CachedMetadata& Cache();
  // The manager with this file system's cache attached.
  [[nodiscard]] S3ClientManager& Manager();
  [[nodiscard]] std::shared_ptr<S3Client> ClientFor(const std::string& uri, bool skipPosix);


 private:
  // After the copy handler's constructor: 0 to go on, -1 or -2 to stop.
  [[nodiscard]] int CheckCopySource(S3CopyFileHandler& handler, const std::shared_ptr<S3Client>& destination,
                                    const std::string& from, const std::string& to, int savedErrno);

 public:

  // The largest source CanCopyBetween lets cross regions: 7500 parts of 256 MiB.
  static constexpr uint64_t kCrossRegionCopyLimit = 2013265920001ULL;

 protected:
  // The directory object or "D/d" marker, and the "+" marker where the
  // bucket keeps them; rmdir's "-" marker (S3DirMarkers.cpp).
  void QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                             const std::string& dirPath) override;
  void DirectoryRemoved(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory) override;
  // "s3_posix", "s3_psx_save", "s3_psx_savemd", the S3 metadata keys.
  [[nodiscard]] AttributeWriterNames WriterNames() const override {
    return {"s3_posix", "s3_psx_save", "s3_psx_savemd", 0};
  }
  // TAVO_ENABLE_SG_CLEANUP.
  [[nodiscard]] bool MarkerCleanup() override;
  // Bucket and prefix, without the scheme.
  [[nodiscard]] std::string HiddenFolderKey(const CLOUDURI& hidden) override {
    return hidden.bucket + "/" + hidden.prefix;
  }
  int DeleteAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  [[nodiscard]] int CreateAttributeObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  // A copy of the object onto itself with the pairs as new metadata, tags
  // and ACL kept (S3PosixMetadata.cpp).
  [[nodiscard]] int WriteObjectMetadata(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                        const std::string& uriText,
                                        const std::vector<std::pair<std::string, std::string>>& pairs) override;
  [[nodiscard]] std::unique_ptr<consolidation::ConsolidationObjectStore> MakeConsolidationStore(
      const std::shared_ptr<CloudClient>& client) override;
  // Lock files (by extension) on buckets with conditional writes, so that
  // the next O_EXCL create finds the key free.
  [[nodiscard]] bool DeletesAtOnce(const CloudClient& client, const std::string& uri) override;
  [[nodiscard]] int DeleteObjectNow(const std::shared_ptr<CloudClient>& client, const CLOUDURI& location,
                                    uint32_t objectFlags) override;
  // One DeleteObject per key on buckets with "no-delete-objects", else
  // DeleteObjects of up to 1000 keys.
  [[nodiscard]] bool DeletesOneByOne(const CloudClient& client) override;
  [[nodiscard]] std::vector<std::string> DeleteObjects(const std::shared_ptr<CloudClient>& client,
                                                       const std::string& bucket, const std::vector<CLOUDURI>& objects,
                                                       bool oneByOne, bool directories,
                                                       const std::function<bool(const CLOUDURI&)>& stillDoomed) override;
  [[nodiscard]] int RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                              bool oneByOne, bool* stop) override;
  [[nodiscard]] const char* HiddenFolderRemovalName(bool oneByOne) override;
  // The "D/d" marker on buckets with "directory-marker", else the key
  // with its trailing "/".
  [[nodiscard]] CLOUDURI DirectoryObjectOf(const CloudClient& client, const CLOUDURI& directory) override;
  [[nodiscard]] std::string DirectoryOfObject(const CloudClient& client, const std::string& objectPath) override;
  [[nodiscard]] int CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                      bool writeCondition) override;
  // A name of a write-condition pattern opened with O_EXCL on a bucket
  // with write conditions.
  [[nodiscard]] bool CreatesUnderWriteCondition(const CloudClient& client, const std::string& uri,
                                                int flags) override;
  [[nodiscard]] int ReadFileCloud() const override;
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpenReadAhead(const char* path, uint64_t size,
                                                                int flags, ReadAheadPoolSlot& slot,
                                                                uint64_t budget,
                                                                PrefetchGrant& grant) override;
  [[nodiscard]] std::unique_ptr<WriteFileCloud> MakeWriteFileCloud(
      const std::shared_ptr<CloudClient>& client) override;
  // A lock file another machine may just have made: ask the bucket.
  [[nodiscard]] bool AsksServerWhenMissing(const std::string& uri) override;
  [[nodiscard]] CommonCacheMetadata& ProcessCache() override;
  [[nodiscard]] CloudClientManager& ManagerInstance() override;
  void SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) override;
  [[nodiscard]] PosixModeStore* ManagerPosixModes(CloudClientManager& manager) override;
  [[nodiscard]] bool TakesUserDircacheReset() const override { return true; }
  // The bucket's client is built again, so that changed settings apply.
  void AfterCacheReset(const std::string& uri) override;
  // Through the change notifications' hook: EOPNOTSUPP before they load,
  // EIO when the bucket's sync info could not be read or made.
  [[nodiscard]] bool TrackChanges(const std::string& uri) override;
  // Pin requests of "user.lv.isPinned".
  [[nodiscard]] bool SetOtherXattr(const char* path, const std::string& uri, const std::string& name,
                                   const void* value, size_t size) override;

 private:
  // The two kinds of pin request of setXattr (S3XattrOps.cpp).
  bool PinDirectory(const char* path, const std::string& uri, int request);
  bool PinFile(const char* path, const std::string& uri, int request);

  S3PinCache* pins_ = nullptr;
};

// The object that stands for a directory: its "D/d" marker with markers,
// else its directory object (the key with its trailing "/").
[[nodiscard]] CLOUDURI S3DirectoryObject(CLOUDURI uri, bool markers);

// Whether the path's extension (after its last '.', lower-cased) is one
// of the write-condition names of the runtime settings ("prlock", "lck").
[[nodiscard]] bool matchesWriteConditionPattern(const std::string& path);
