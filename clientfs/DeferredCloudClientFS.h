// DeferredCloudClientFS: a cloud back end made on first use. The router
// registers one per cloud at start-up; it answers its scheme and helper
// names itself and makes the real back end (through `make`) the first time
// anything else is asked, so a process that never routes a cloud path never
// loads what that back end needs. Until then the fork and shut-down hooks
// have nothing to do; attach and the opaque pointer are handed on when the
// back end is made. When `make` gives nothing, `fallback` (which names the
// cloud and answers every operation with an error) serves from then on.
// Thread-safe: the back end is made once; every call after that goes
// straight to it.
#pragma once

#include <atomic>
#include <memory>

#include "clientfs/RemoteClientFS.h"
#include "tools/singletons/CallOnce.h"

class DeferredCloudClientFS final : public RemoteClientFS {
 public:
  using Maker = std::unique_ptr<RemoteClientFS> (*)();
  DeferredCloudClientFS(std::unique_ptr<RemoteClientFS> fallback, Maker make);
  ~DeferredCloudClientFS() override;

  // Whether the real back end has been asked for (made or failed).
  [[nodiscard]] bool IsMade() const { return active_.load(std::memory_order_acquire) != nullptr; }

  // ClientFS
  [[nodiscard]] int remove(const char* path) override;
  [[nodiscard]] bool setXattr(const char* path, const char* name, const void* value, size_t size,
                              int flags) override;
  [[nodiscard]] bool getXattr(const char* path, const char* name, void* buffer,
                              size_t* size) override;
  [[nodiscard]] bool listXattr(const char* path, std::vector<std::string>* names) override;
  [[nodiscard]] bool removeXattr(const char* path, const char* name) override;
  [[nodiscard]] int mkdir(const char* path, mode_t mode) override;
  [[nodiscard]] int rmdir(const char* path) override;
  [[nodiscard]] int rename(const char* from, const char* to, bool noReplace) override;
  [[nodiscard]] std::unique_ptr<ClientFile> open(const char* path, int flags,
                                                 mode_t mode) override;
  [[nodiscard]] int readDir(const char* path, DirEntryList* entries, uint8_t flag) override;
  [[nodiscard]] std::unique_ptr<ClientFile> creat(const char* path, int flags,
                                                  mode_t mode) override;
  [[nodiscard]] std::unique_ptr<NFSFileAttrib> statNew(const char* path) override;
  [[nodiscard]] int stat(const char* path, struct stat* st, bool follow,
                         bool* backEndFlag) override;
  [[nodiscard]] bool fileType(const char* path, bool fileFlag) override;
  [[nodiscard]] bool setAttr(const char* path, const NFSSetAttrib& attrib) override;
  [[nodiscard]] std::string readlink(const char* path, bool* isHardLink) override;
  [[nodiscard]] bool link(const char* existing, const char* newPath) override;
  [[nodiscard]] int pathPairQuery(const char* path1, const char* path2, bool flag) override;
  [[nodiscard]] int copyFile(const std::string& from, const std::string& to,
                             int64_t length) override;
  [[nodiscard]] ClientFS* sameFileSystem(const std::string& path1,
                                         const std::string& path2) override;
  [[nodiscard]] bool symlink(const char* text, const char* linkPath) override;
  [[nodiscard]] int statfs(struct statfs* buffer, const char* path) override;
  [[nodiscard]] bool pathconf(const char* path, uint64_t* maxPathLength,
                              uint64_t* maxNameLength) override;
  [[nodiscard]] bool truncate(const char* path, int64_t length) override;
  int pathLock(const std::string& path, bool lock) override;

  // RemoteClientFS
  [[nodiscard]] std::string ToUriString(const char* path) override;
  [[nodiscard]] int statLocated(const char* path, const std::string& uri, const CLOUDURI& location, struct stat* st,
                                bool follow, bool* backEndFlag) override;
  [[nodiscard]] int GetFileSize(const char* path, uint64_t* size) override;
  [[nodiscard]] VersionTag GetVersionTag(const char* path) override;
  [[nodiscard]] CommonCacheMetadataMap* MetadataMap() override;
  [[nodiscard]] std::string_view SchemeName() const override { return fallback_->SchemeName(); }
  [[nodiscard]] uint64_t DeviceNumber() override;
  [[nodiscard]] std::string_view HelperName() const override { return fallback_->HelperName(); }
  [[nodiscard]] bool CloneObjectMetadata(const char* from, const char* to) override;
  [[nodiscard]] ObjectRemoteMetadataRef DownloadMetadata(const char* path) override;
  [[nodiscard]] int UploadMetadata(const char* path, const ObjectRemoteMetadata& metadata) override;
  [[nodiscard]] CLOUDURI ParseUri(const char* path) override;
  [[nodiscard]] int move(const std::string& from, const std::string& to, int reserved, bool updateCache,
                         bool noReplace) override;
  [[nodiscard]] std::string UriText(const CLOUDURI& uri) override;
  [[nodiscard]] int BucketComponentCount(const char* path) override;
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpen(const char* path, int flags, mode_t mode,
                                                       int options) override;
  [[nodiscard]] std::unique_ptr<ClientFile> physicalOpen(const std::string& path, uint64_t size,
                                                         int flags, mode_t mode, int options) override;
  [[nodiscard]] std::unique_ptr<ClientFile> remoteOpenReadAhead(const char* path, uint64_t size, int flags,
                                                                ReadAheadPoolSlot& slot, uint64_t budget,
                                                                PrefetchGrant& grant) override;
  [[nodiscard]] int remoteRm(const char* path, int flags) override;
  void OnForkPrepare() override;
  void OnForkChild() override;
  void OnForkParent() override;
  void AttachToManager() override;
  void Shutdown(bool destroy) override;
  [[nodiscard]] bool PosixEnabledFor(const Credentials& credentials) override;
  [[nodiscard]] bool UpdateAttributeSubdir(const std::set<std::string>& removals,
                                           const std::vector<std::string>& creations, unsigned workers) override;
  [[nodiscard]] bool AttributeConsolidationCleanupFromRecords(const std::string& directory,
                                                              const consolidation::Listing& listing,
                                                              const consolidation::Listing& hiddenListing,
                                                              uint64_t period, uint64_t offset) override;
  [[nodiscard]] int FillConsolidationListing(const std::string& location,
                                             consolidation::ConsolidationListingQueue& queue) override;
  bool SetConsolidationSet(const std::string& root, uint64_t period, uint64_t offset,
                           const MaintenanceTick& tick) override;
  bool ConsolidateFromRoot(uint64_t period, uint64_t offset, const MaintenanceTick& tick) override;
  [[nodiscard]] ObjectMetadata BuildUploadMetadata(const CLOUDURI& uri) override {
    return Target().BuildUploadMetadata(uri);
  }
  [[nodiscard]] bool CanCopyBetween(const char* from, const char* to) override;
  void* SetOpaque(void* value) override;
  [[nodiscard]] void* GetOpaque() override;

 private:
  // The real back end, made on the first call; the fallback when it could
  // not be made.
  RemoteClientFS& Target();
  // The back end when it exists already, else null; makes nothing.
  RemoteClientFS* Active() const { return active_.load(std::memory_order_acquire); }

  std::unique_ptr<RemoteClientFS> fallback_;
  std::unique_ptr<RemoteClientFS> real_;
  Maker make_;
  tavo::OnceFlag made_;
  std::atomic<RemoteClientFS*> active_{nullptr};
  std::atomic<bool> attached_{false};
  std::atomic<void*> opaque_{nullptr};
};
