// RemoteFile: the file a cloud file system hands out for an object opened
// for reading (O_RDONLY or O_PATH). It owns the cloud's read file and adds
// a lazy seek: lseek only records the wanted offset, and the next read or
// write moves the inner file there, once, and only when it is elsewhere.
// Writes always fail (EINVAL). No lock of its own: position and pending
// seek are atomic words; the inner file serialises its reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "clientfs/CachedFile.h"
#include "clientfs/RemoteClientFS.h"
#include "cloud/client/CloudClient.h"

class RemoteFile : public RemoteClientFile {
 public:
  // The clients' numbering (CloudClient::CloudType).
  enum CloudType : int {
    kS3 = CloudClient::kCloudS3,
    kGcs = CloudClient::kCloudGcs,
    kAzure = CloudClient::kCloudAzure,
  };

  // Builds the cloud's read file over the bucket's client (size refresh
  // on). GCS and Azure read files come with those clients: until then such
  // a file has no inner file.
  RemoteFile(const std::string& path, uint64_t size, int openFlags, RemoteClientFS* owner, int cloudType,
             uint32_t objectFlags, int reserved);
  // Over a read file made by the caller.
  RemoteFile(std::unique_ptr<CachedFile> inner, int openFlags, RemoteClientFS* owner, int cloudType,
             uint32_t objectFlags);

  // A file opened ahead by the read-ahead object cache. An S3 object's
  // reader starts on the slot's pool (made here when still empty) within
  // `budget` bytes and fills `grant`; GCS and Azure objects open as usual
  // and leave the grant alone; another cloud type gives no inner file.
  [[nodiscard]] static std::unique_ptr<RemoteFile> RemoteFileReadAhead(
      const std::string& path, uint64_t size, int openFlags, RemoteClientFS* owner, int cloudType,
      uint32_t objectFlags, ReadAheadPoolSlot& slot, uint64_t budget, PrefetchGrant& grant);

  [[nodiscard]] ssize_t read(void* buffer, size_t n) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t n) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t n, int64_t offset) override;
  [[nodiscard]] ssize_t preadExact(void* buffer, size_t n, int64_t offset) override;
  int close() override;
  int flush() override { return 0; }
  [[nodiscard]] int deferRead(int64_t, int64_t) override { return 0; }
  [[nodiscard]] ssize_t completeDeferredRead(int, void*) override { return 0; }
  [[nodiscard]] int deferredReadState() override { return 0; }
  [[nodiscard]] int openFlags() override { return openFlags_; }
  [[nodiscard]] bool canShareFor(int flags) override;
  [[nodiscard]] int64_t size() override { return static_cast<int64_t>(size_.load()); }
  void forkPrepare() override;
  void forkChild(std::shared_ptr<void> contextRef) override;
  void forkParent() override;
  void ownedAgain() override;
  void renameBegin(const std::string& path) override;
  void renameEnd(const std::string& path) override;
  // A copy on the server has consumed the file up to n.
  void copiedFrom(int64_t n) override;
  [[nodiscard]] std::string name() override { return path_; }
  [[nodiscard]] std::string errorText() override;
  [[nodiscard]] uint64_t streamPosition();

  [[nodiscard]] CachedFile* inner() { return inner_.get(); }

 private:
  // Moves the inner file to a pending seek when it is elsewhere.
  void applyPendingSeek();
  // The inner file's pread, or its preadExact.
  [[nodiscard]] ssize_t innerPread(bool exact, void* buffer, size_t n, int64_t offset);

  std::unique_ptr<CachedFile> inner_;
  std::string path_;
  std::atomic<uint64_t> size_;
  int openFlags_;
  int cloudType_;
  uint32_t objectFlags_;
  std::atomic<uint64_t> position_{0};
  std::atomic<int64_t> pendingSeek_{-1};
  RemoteClientFS* owner_;
};
