// CloudClientWriteFile: the file of a cloud object open for writing. It
// holds no data: the first write, read or truncation that needs one starts
// an upload (a CloudUploadFileHandler registered with the WriteCache) and
// every later one goes to the WriteCache under the upload id. A flush,
// fsync or rename finishes the upload; a later write starts a new one that
// continues the object now in the cloud. The file keeps the path's
// metadata entry and its open-writer registrations current.
//
// Every operation runs under the file mutex (recursive); close hands the
// upload over with the mutex released. Only the process that first wrote
// may go on writing, truncating or closing the upload (EALREADY otherwise).
// WriteFileCloud is what differs by cloud: the handler, the empty object
// and the largest object.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "clientfs/RemoteClientFS.h"
#include "clientfs/UnCachedReaderWriterFile.h"
#include "metadata/SpPathKeys.h"
#include "upload/CloudUploadFileHandler.h"
#include "upload/UploadTarget.h"

class WriteCache;

// What starting an upload hands the cloud.
struct UploadStart {
  CLOUDURI uri;
  std::shared_ptr<UploadTarget> target;
  bool keepContent = true;   // the object's current content stays (not O_TRUNC)
  bool synchronous = false;  // close waits until the object is complete
  uint64_t size = 0;
  std::shared_ptr<SpPathKeys> keys;
};

// The upload cache of cache's pool; fallback without a cache.
[[nodiscard]] uint64_t UploadCacheBytes(WriteCache* cache, uint64_t fallback);

// The part of a cloud handler's parameters that the upload's start gives,
// the same for every cloud; cache: whose pool bounds the part sizes.
template <class Params>
void ApplyUploadStart(Params& params, const UploadStart& start, WriteCache* cache) {
  params.target = start.target;
  params.uri = start.uri;
  params.keepContent = start.keepContent;
  params.waitInClose = start.synchronous;
  params.initialSize = start.size;
  params.metadataEntry = start.keys;
  params.cacheBytes = UploadCacheBytes(cache, params.cacheBytes);
}

class WriteFileCloud {
 public:
  virtual ~WriteFileCloud() = default;
  [[nodiscard]] virtual CLOUDURI Parse(const std::string& path) = 0;
  [[nodiscard]] virtual std::shared_ptr<CloudUploadFileHandler> MakeHandler(const UploadStart& start) = 0;
  // 0 when an empty object now stands at uri.
  [[nodiscard]] virtual int CreateEmptyFile(const CLOUDURI& uri) = 0;
  // The largest object a file may grow to, from the cloud's part rules.
  [[nodiscard]] virtual uint64_t MaxObjectSize() = 0;
  // Whether POSIX attributes are kept for this bucket.
  [[nodiscard]] virtual bool PosixEnabled(SpPathKeys& keys) = 0;
};

// The file system seen from an upload: the object's metadata through the
// owner's calls.
class FileSystemUploadTarget : public UploadTarget {
 public:
  FileSystemUploadTarget(RemoteClientFS* owner, std::string path) : owner_(owner), path_(std::move(path)) {}
  [[nodiscard]] ObjectRemoteMetadataRef DownloadMetadata(const CLOUDURI&) override;
  [[nodiscard]] int UploadMetadata(const CLOUDURI&, const ObjectRemoteMetadata& metadata) override;
  [[nodiscard]] ObjectMetadataMap BuildUploadMetadata(const CLOUDURI& uri) override {
    return owner_ ? owner_->BuildUploadMetadata(uri) : ObjectMetadataMap{};
  }
  void CacheWrittenBytes(const CLOUDURI& uri, const char* bytes, uint64_t offset, uint64_t length) override {
    if (owner_) owner_->CacheWrittenBytes(uri, bytes, offset, length);
  }
  void WrittenObjectSettled(const CLOUDURI& uri, bool landed) override {
    if (owner_) owner_->WrittenObjectSettled(uri, landed);
  }

 private:
  RemoteClientFS* owner_;
  std::string path_;
};

class CloudClientWriteFile : public UnCachedReaderWriterFile {
 public:
  // Upload option bits.
  static constexpr uint32_t kStartEmpty = 1;
  static constexpr uint32_t kSynchronous = 2;
  static constexpr uint32_t kFlushing = 4;
  // Write option values.
  static constexpr int kNoRegistrations = 2;
  static constexpr int kNoRunningMTime = 4;
  // Upload id states.
  static constexpr int kNoUpload = -1;
  static constexpr int kFlushed = -2;
  static constexpr int kClosedEmpty = -3;
  static constexpr int kReadFailed = -4;
  // pwrite's offset for "at the current size".
  static constexpr int64_t kAppendOffset = INT64_MIN;

  // cache: the upload registry; null takes the process's one.
  CloudClientWriteFile(const std::string& path, uint64_t size, std::unique_ptr<WriteFileCloud> cloud, int openFlags,
                       RemoteClientFS* owner, uint32_t uploadOptions, std::shared_ptr<SpPathKeys> keys,
                       int writeOptions, WriteCache* cache = nullptr);
  ~CloudClientWriteFile() override;

  // Opened with RemoteClientFS::kOpenSourceKept and synchronous, before the
  // first write: source is a descriptor of the file whose bytes the writes
  // copy, at the same offsets, unchanged and open until the close, which
  // waits for the upload. A cloud that sends parts from an upload's copy
  // sends them from there, and their buffers go back at once.
  void SendPartsFrom(int source);

  [[nodiscard]] ssize_t read(void* buffer, size_t n) override;
  [[nodiscard]] ssize_t write(const void* buffer, size_t n) override;
  [[nodiscard]] int64_t lseek(int64_t offset, int whence) override;
  int close() override;
  int flush() override;
  [[nodiscard]] int sync() override;
  [[nodiscard]] bool holdsUnstoredChanges() override;
  [[nodiscard]] ssize_t pread(void* buffer, size_t n, int64_t offset) override;
  [[nodiscard]] ssize_t pwrite(const void* buffer, size_t n, int64_t offset) override;
  [[nodiscard]] int openFlags() override { return static_cast<int>(mode_.load() & 0xffffffffu); }
  [[nodiscard]] int64_t size() override;
  [[nodiscard]] bool ftruncate(int64_t length) override;
  int cancelUpload() override;
  // 0 on success, else the error number (EFBIG, EALREADY, or that of the extension).
  [[nodiscard]] int posix_fallocate(int64_t offset, int64_t length) override;
  void forkChild(std::shared_ptr<void> contextRef) override;
  void forkParent() override;
  void ownedAgain() override;
  void renameBegin(const std::string& path) override;
  void renameEnd(const std::string& path) override;
  void copiedTo(int64_t n) override;
  void timesSet(int64_t mtimeSeconds, uint32_t mtimeNanoseconds) override;
  [[nodiscard]] int stateFlags() override { return static_cast<int>((mode_.load() >> 44) & 0x3f); }
  void setState(int bits) override;

  [[nodiscard]] int uploadId() const { return uploadId_; }
  [[nodiscard]] int64_t maxObjectSize();

 private:
  [[nodiscard]] bool startUpload();
  // Under the file mutex: the body of close; 0, or -1 (EALREADY, or EIO
  // when the upload it waited for failed).
  int finishClose();
  // Finishes the running upload and waits for it; false when it failed.
  [[nodiscard]] bool finishUpload();
  // Writes a pending extension (an ftruncate past the size) into the
  // upload, so that the object ends where the file does; false when the
  // write failed (the extension stays pending).
  [[nodiscard]] bool writeOutExtension();
  [[nodiscard]] bool processCheck();
  [[nodiscard]] bool prepareWrite(size_t& n, uint64_t offset);
  // Where the file ends for the program: past the written data while an
  // extension is pending.
  [[nodiscard]] uint64_t currentEnd() const { return std::max(size_, extension_); }
  // Tells the program once, on standard error, when writing at offset
  // leaves a large gap of zeros past the current end (newEnd: the size the
  // object then has).
  void warnOfLargeGap(uint64_t offset, uint64_t newEnd);
  [[nodiscard]] ssize_t writeData(const void* buffer, size_t n, uint64_t& offset);
  [[nodiscard]] ssize_t readData(void* buffer, size_t n, uint64_t& offset);
  // The metadata entry's size and modification time (the program's when it
  // set one since the last write, else the clock's); setTime also stores
  // the time as the object's attribute when POSIX handling is on.
  void updateEntry(uint64_t size, uint32_t flags, bool setTime = true);
  // When this file holds no changes of its own: takes the size another
  // process's writer published since this file last looked, so reads go
  // past the end this file knew, writes continue that object and a close
  // leaves it as it is. A running upload holds nothing of this file then
  // and is dropped.
  void adoptPublishedSize();
  void publishSizes();

  std::atomic<uint64_t> mode_;
  uint32_t uploadOptions_;
  std::unique_ptr<WriteFileCloud> cloud_;
  std::shared_ptr<CloudUploadFileHandler> handler_;
  int uploadId_ = kNoUpload;
  RemoteClientFS* owner_;
  std::shared_ptr<SpPathKeys> keys_;
  std::shared_ptr<FileSystemUploadTarget> target_;
  int writeOptions_;
  bool sourceKept_;  // opened with RemoteClientFS::kOpenSourceKept
  int keptSource_ = -1;  // SendPartsFrom's descriptor
  bool uploadClosed_ = false;
  bool handedOver_ = false;  // the running upload went through a close before
  bool landedUnlinked_ = false;  // a flush after the name's removal made an object
  PendingSizeCell liveSize_;
  PendingSizeCell committedSizeCell_;
  pid_t writerPid_ = -1;
  bool forked_ = false;
  bool written_ = false;
  // Writes or truncations of this file that no finished upload has
  // published yet (an O_TRUNC open of a non-empty file counts as one).
  bool ownChanges_ = false;
  // The stored size as this file last published or took it.
  uint64_t seenSize_;
  // The modification time the program set since its last write or
  // truncation (seconds, nanoseconds), under the file mutex.
  std::optional<std::pair<int64_t, int64_t>> programTime_;
  std::recursive_mutex renameMutex_;  // held from renameBegin to renameEnd
  uint64_t committedSize_;
  uint64_t extension_ = 0;
  bool gapWarned_ = false;
  int64_t maxObjectSize_ = -1;
  WriteCache* cache_;
};
