// GSClientFS: the file system of the scheme "gs" (Google Cloud Storage).
// Its operations are ObjectClientFS's and KeyByKeyClientFS's; this class
// names the GCS cache, manager and client, and the GCS object calls: the
// empty object, the directory's marker object, one delete per key, the
// hidden folder's clearing, the rewrite of a copy and the link objects. The router builds it through MakeGSClientFS;
// the manager and cache are built on first use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/gs/protocol/GsOutcome.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "cloud/objectfs/KeyByKeyClientFS.h"

class GSCachedMetadata;
class GSClient;

class GSClientFS final : public KeyByKeyClientFS {
 public:
  // Over a cache of the caller's (tests), which must outlive this object.
  explicit GSClientFS(GSCachedMetadata* cache = nullptr);
  ~GSClientFS() override;

  [[nodiscard]] std::string_view SchemeName() const override { return "gs"; }
  [[nodiscard]] std::string_view HelperName() const override { return "gshelper"; }
  // The manager's parse: "gs://" and "altgs://".
  [[nodiscard]] CLOUDURI ParseUri(const char* path) override;

  [[nodiscard]] std::vector<std::string> DeleteObjects(const std::shared_ptr<CloudClient>& client,
                                                       const std::string& bucket, const std::vector<CLOUDURI>& objects,
                                                       bool oneByOne, bool directories,
                                                       const std::function<bool(const CLOUDURI&)>& stillDoomed) override;
  [[nodiscard]] int RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                              bool oneByOne, bool* stop) override;
  [[nodiscard]] const char* HiddenFolderRemovalName(bool oneByOne) override { return "RmStatsDirEntries"; }
  // The key with its trailing "/".
  [[nodiscard]] CLOUDURI DirectoryObjectOf(const CloudClient& client, const CLOUDURI& directory) override;

  // ---- Server-side copy and the link objects (GSMoveOps.cpp) ----
  // A rewrite carrying the source's metadata from its cached listing
  // record (one listing when the cache holds none); noReplace rewrites only
  // onto a free name (generation 0).
  [[nodiscard]] int CopyObject(const std::string& from, const std::string& to, bool updateCache,
                               bool noReplace) override;
  [[nodiscard]] int CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;

  // ---- Object metadata (GSAttributeWrites.cpp) ----
  // The object's metadata record (user metadata, ACL, the other writable
  // fields) with the full projection; null for a directory, a file this
  // process is still creating, or a failed read.
  [[nodiscard]] ObjectRemoteMetadataRef DownloadMetadata(const char* path) override;
  // Writes a record DownloadMetadata gave onto the object: 0, or -1.
  [[nodiscard]] int UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) override;

 protected:
  // Deletes the source now; when that fails the copy is deleted again
  // (EINVAL), and both names stay recorded when that fails too.
  [[nodiscard]] int DeleteMovedSource(const std::string& fromUri, const std::string& toUri,
                                      const std::shared_ptr<CloudClient>& sourceClient,
                                      const std::shared_ptr<CloudClient>& destinationClient) override;
  // The generation: GCS reads pin an object's version by it.
  [[nodiscard]] std::string ReadVersionOf(const CloudList::TransportRecord& record) const override;
  [[nodiscard]] CommonCacheMetadata& ProcessCache() override;
  [[nodiscard]] CloudClientManager& ManagerInstance() override;
  void SetManagerPosixModes(CloudClientManager& manager, PosixModeStore* store) override;
  [[nodiscard]] PosixModeStore* ManagerPosixModes(CloudClientManager& manager) override;
  void ForgetManagerAfterFork() override;
  void ShutdownManager(bool destroy) override;
  [[nodiscard]] int CreateEmptyObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                      bool writeCondition) override;
  [[nodiscard]] int ReadFileCloud() const override;
  [[nodiscard]] std::unique_ptr<WriteFileCloud> MakeWriteFileCloud(
      const std::shared_ptr<CloudClient>& client) override;
  void QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                             const std::string& dirPath) override;

  // ---- Attribute writers and consolidation (GSAttributeWrites.cpp) ----
  // "gs_posix", "gs_psx_save", "gs_psx_savemd", the dashed "tavo-" keys.
  [[nodiscard]] AttributeWriterNames WriterNames() const override {
    return {"gs_posix", "gs_psx_save", "gs_psx_savemd", 1};
  }
  // The object's record read, the pairs set into its user metadata, and
  // the whole record written back (UpdateObject).
  [[nodiscard]] int WriteObjectMetadata(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                        const std::string& uriText,
                                        const std::vector<std::pair<std::string, std::string>>& pairs) override;
  // InsertObject under "GSClientFS::AttributeCacheThread::InsertObject"
  // (10 attempts, 100 ms to 1 s).
  [[nodiscard]] bool WriteConsolidationPayload(const std::string& name, const std::string& payload) override;

 private:
  // The object metadata of the source's cached GCS record, else the
  // server's; false with errno (ENOENT for a missing object, else EIO)
  // when the server's cannot be read.
  [[nodiscard]] bool CachedObjectMetadata(const std::string& uri, const std::shared_ptr<CloudClient>& client,
                                          tavo::gs::ObjectMetadata* metadata);
  // The object's metadata as the server holds it; the full projection
  // has its ACL too.
  [[nodiscard]] static tavo::gs::GsOutcome<tavo::gs::ObjectMetadata> ReadObjectMetadata(
      const GSClient& client, const CLOUDURI& uri, tavo::gs::Projection projection = tavo::gs::Projection::Full);
  // Made on first use; a racing creator's copy is destroyed.
  std::atomic<GSCachedMetadata*> cache_{nullptr};
};
