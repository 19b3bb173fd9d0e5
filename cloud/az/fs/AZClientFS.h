// AZClientFS: the file system of the scheme "az" (Azure Blob Storage),
// whose paths name the storage account, then the container (the bucket),
// then the blob. Its operations are ObjectClientFS's and
// KeyByKeyClientFS's; this class names the Azure cache, manager and
// client, and the Azure blob calls: the empty blob, the directory's marker
// blob, one delete per key, the hidden folder's clearing, the Copy Blob of a
// copy and the link objects. The router
// builds it through MakeAZClientFS; the manager and cache are built on
// first use.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "cloud/objectfs/KeyByKeyClientFS.h"

class AZCachedMetadata;

class AZClientFS final : public KeyByKeyClientFS {
 public:
  // Over a cache of the caller's (tests), which must outlive this object.
  explicit AZClientFS(AZCachedMetadata* cache = nullptr);
  ~AZClientFS() override;

  [[nodiscard]] std::string_view SchemeName() const override { return "az"; }
  [[nodiscard]] std::string_view HelperName() const override { return "azhelper"; }
  // The manager's parse: "az://" and "altaz://".
  [[nodiscard]] CLOUDURI ParseUri(const char* path) override;
  // az://account/container/dir/name, rebuilt from the parse.
  [[nodiscard]] std::string ToUriString(const char* path) override;
  // The caller's text and parse when the text is already the one stat
  // would rebuild from the parse; any other spelling is stat(path), whose
  // parse puts it in order.
  [[nodiscard]] int statLocated(const char* path, const std::string& uri, const CLOUDURI& location, struct stat* st,
                                bool follow, bool* enforced) override;
  // The same text of a location: the account stays in it.
  [[nodiscard]] std::string UriText(const CLOUDURI& uri) override;
  // Account and container.
  [[nodiscard]] int BucketComponentCount(const char* path) override { return 2; }
  // Both paths served by one and the same client.
  [[nodiscard]] bool CanCopyBetween(const char* from, const char* to) override;

  [[nodiscard]] std::vector<std::string> DeleteObjects(const std::shared_ptr<CloudClient>& client,
                                                       const std::string& bucket, const std::vector<CLOUDURI>& objects,
                                                       bool oneByOne, bool directories,
                                                       const std::function<bool(const CLOUDURI&)>& stillDoomed) override;
  [[nodiscard]] int RemoveHiddenFolderObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                              bool oneByOne, bool* stop) override;
  [[nodiscard]] const char* HiddenFolderRemovalName(bool oneByOne) override {
    return "AZClientFileOps::RmStatsDirEntries";
  }
  // The key with its trailing "/".
  [[nodiscard]] CLOUDURI DirectoryObjectOf(const CloudClient& client, const CLOUDURI& directory) override;

  // ---- Server-side copy and the link objects (AZMoveOps.cpp) ----
  // A Copy Blob between two containers under the same account and key
  // (else EXDEV, with no request); noReplace copies only onto a free name.
  [[nodiscard]] int CopyObject(const std::string& from, const std::string& to, bool updateCache,
                               bool noReplace) override;
  [[nodiscard]] int CreateLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveLinkObject(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri) override;

 protected:
  // Deletes the source now; when that fails both names stay, recorded (EIO).
  [[nodiscard]] int DeleteMovedSource(const std::string& fromUri, const std::string& toUri,
                                      const std::shared_ptr<CloudClient>& sourceClient,
                                      const std::shared_ptr<CloudClient>& destinationClient) override;
  // The path's container, in the listing of its account, asked through
  // the path's own client: an account URI's client knows no account
  // unless a pairing names it. EINVAL without account or container.
  [[nodiscard]] bool BucketQuery(const char* path, std::string* bucket, std::string* listingUri,
                                 std::string* clientUri, bool* namesNoObject) override;
  [[nodiscard]] bool TakesUserDircacheReset() const override { return true; }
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
  // Asks the container for the marker or any blob below it; a directory
  // found there goes into the cache.
  [[nodiscard]] bool DirectoryOnServer(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                                       const std::string& uri) override;
  void QueueDirectoryObjects(const std::shared_ptr<CloudClient>& client, const CLOUDURI& directory,
                             const std::string& dirPath) override;

  // ---- Attribute writers and consolidation (AZAttributeWrites.cpp) ----
  // "az_posix", "az_psx_save", "az_psx_savemd", the CamelCase "Tavo" keys.
  [[nodiscard]] AttributeWriterNames WriterNames() const override {
    return {"az_posix", "az_psx_save", "az_psx_savemd", 2};
  }
  // The blob's metadata read, the pairs overlaid, and Set Blob Metadata
  // under If-Match on the ETag read (read again when it changed meanwhile).
  [[nodiscard]] int WriteObjectMetadata(const std::shared_ptr<CloudClient>& client, const CLOUDURI& uri,
                                        const std::string& uriText,
                                        const std::vector<std::pair<std::string, std::string>>& pairs) override;
  // One Put Blob in the container of the name's client.
  [[nodiscard]] bool WriteConsolidationPayload(const std::string& name, const std::string& payload) override;

 private:
  // Made on first use; a racing creator's copy is destroyed.
  std::atomic<AZCachedMetadata*> cache_{nullptr};
};
