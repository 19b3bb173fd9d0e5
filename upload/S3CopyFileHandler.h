// S3CopyFileHandler: copies one S3 object to another key (same or another
// bucket, or onto itself to replace its metadata) without moving the data
// through the process: one CopyObject, an empty PutObject for an empty
// object, or a multipart copy whose parts are UploadPartCopy requests on a
// pool "s3_rmt_cp". The source's content headers, storage class and user
// metadata are kept, the caller's metadata merged in; noReplace makes the
// server refuse an existing destination (result 17), where a probe saw the
// server honour the condition; elsewhere the destination is checked just
// before the copy. When the bucket has server-side copy switched off the
// bytes go through the file system.
// A whole object up to S3's single-copy limit (5 GiB) is one CopyObject,
// no-replace or not: servers that carry out UploadPartCopy by copying the
// data itself make a multipart copy many times slower than one CopyObject.
//
// One handler serves one copy: construct it (which inspects the source and,
// for a multipart copy, starts the upload), read Failed(), call Start once
// on the same thread, destroy it. Part workers share only failed_, billing_
// and serverType_ with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/CloudUri.h"
#include "cloud/s3/protocol/S3Types.h"

class S3Client;
class CopyFileSystem;
namespace tavo::s3 {
class S3ProtocolClient;
}

class S3CopyFileHandler {
 public:
  using MetadataPairs = std::vector<std::pair<std::string, std::string>>;

  // size: the source's size as the caller knows it (the copy covers
  // [0, size)); a copy onto itself covers the whole object as the server
  // holds it. unusedFlag is not consulted. singleRequest: on a server of
  // type 10, try one CopyObject whatever the size. The source's inspection
  // asks again while it is not found (a new object may not show yet);
  // missingSourceIsFinal ends it at the first 404 instead, with
  // SourceMissing() set: for a source that was there before.
  S3CopyFileHandler(CopyFileSystem* fileSystem, std::shared_ptr<S3Client> client, CLOUDURI source,
                    CLOUDURI destination, uint64_t size, uint32_t objectFlags, const MetadataPairs& metadata,
                    bool unusedFlag, bool noReplace, bool singleRequest, bool missingSourceIsFinal = false);

  // 0 on success; 17 (EEXIST) when noReplace found the destination; 22 for
  // a failed empty or multipart copy; -1 otherwise, with ErrorCode() set
  // where the path knows the cause.
  [[nodiscard]] int Start(const std::shared_ptr<S3Client>& destinationClient);

  // Copies [first, end) of the source into part index + 1. Runs on the part
  // pool; a failure sets Failed(), which stops further parts being queued.
  void CopyPartWorker(std::shared_ptr<tavo::s3::S3ProtocolClient> sdk, CLOUDURI source, CLOUDURI destination,
                      std::string uploadId, uint64_t first, uint64_t end, int index);

  [[nodiscard]] bool Failed() const { return failed_.load(); }
  // The source's inspection was answered 404 (always false after success).
  [[nodiscard]] bool SourceMissing() const { return sourceMissing_; }
  [[nodiscard]] int ErrorCode() const { return errorCode_; }
  [[nodiscard]] bool FlatCopy() const { return flatCopy_; }
  [[nodiscard]] uint64_t PartSize() const { return partSize_; }
  [[nodiscard]] const std::string& UploadId() const { return uploadId_; }
  [[nodiscard]] const tavo::s3::ObjectInfo& SourceHead() const { return sourceHead_; }

  // Whether size bytes go in one CopyObject (up to kMaxSingleCopy) rather
  // than in parts.
  [[nodiscard]] static bool FitsOneCopy(uint64_t size);
  // Lowers the single-copy limit (0 restores kMaxSingleCopy), so that tests
  // reach the multipart copy without objects of gigabytes.
  static void SetSingleCopyLimitForTesting(uint64_t limit);

  // The part size of a multipart copy of size bytes: 64 MiB, raised to 128,
  // 192, 256 MiB and then doubling until at most 10000 parts are needed.
  [[nodiscard]] static uint64_t PartSizeFor(uint64_t size);
  // The source's entries whose keys the caller does not set, then the
  // caller's pairs in order while keys and values stay below 2048 bytes in
  // all; the first pair that would pass it and all after it are dropped
  // (with a WARNING).
  [[nodiscard]] static std::map<std::string, std::string> MergeMetadata(
      const std::map<std::string, std::string>& source, const MetadataPairs& caller);

  static constexpr uint64_t kFirstPartSize = 64ULL << 20;
  // The largest object S3 copies in one CopyObject.
  static constexpr uint64_t kMaxSingleCopy = 5ULL << 30;
  static constexpr uint64_t kMaxParts = 10000;
  static constexpr size_t kMetadataLimit = 2048;
  static constexpr int kMaxPartWorkers = 512;

 private:
  void Inspect(const std::shared_ptr<S3Client>& client, const MetadataPairs& metadata, bool singleRequest,
               bool missingSourceIsFinal);
  void StartMultipart(const std::shared_ptr<S3Client>& sourceClient);
  // Whether the destination's server refuses a copy onto an existing key
  // by itself (a Corvex server, or a probe saw it, S3ConditionalCopy.h).
  [[nodiscard]] bool ServerRefusesExisting(const std::shared_ptr<S3Client>& client) const;
  // For a no-replace copy on a server that does not refuse by itself: 0
  // when the destination is absent; EEXIST (17) when it exists; -1 with
  // ErrorCode() when that cannot be found out.
  [[nodiscard]] int RefuseExistingDestination(const std::shared_ptr<S3Client>& client,
                                              const std::shared_ptr<tavo::s3::S3ProtocolClient>& sdk);
  [[nodiscard]] int FlatCopyObject(const std::shared_ptr<S3Client>& client);
  [[nodiscard]] int CopyEmptyObject(const std::shared_ptr<S3Client>& client);
  [[nodiscard]] int MultipartCopy(const std::shared_ptr<S3Client>& client);
  [[nodiscard]] int CompleteMultipart(const std::shared_ptr<S3Client>& client,
                                      const std::shared_ptr<tavo::s3::S3ProtocolClient>& sdk);
  [[nodiscard]] int ClientSideCopy();
  // The write options every creating request carries: the source's headers
  // and merged metadata, then the process's S3 options.
  [[nodiscard]] tavo::s3::WriteOptions DestinationOptions() const;
  void AbortUpload(const std::shared_ptr<S3Client>& client, const std::shared_ptr<tavo::s3::S3ProtocolClient>& sdk);
  // Whether the destination now holds size bytes (a completion whose reply
  // was lost did reach the server).
  [[nodiscard]] bool DestinationHasSize(const std::shared_ptr<S3Client>& client,
                                        const std::shared_ptr<tavo::s3::S3ProtocolClient>& sdk);
  void Fail(int code);

  uint64_t partSize_ = kFirstPartSize;
  CLOUDURI sourceUri_;
  CLOUDURI destUri_;
  uint64_t size_;
  std::string uploadId_;  // empty: none started; "__null__": the start failed
  bool flatCopy_ = false;
  tavo::s3::ObjectInfo sourceHead_;  // its metadata replaced by the merged metadata
  std::string billing_;
  uint32_t objectFlags_;  // kept, not consulted
  CopyFileSystem* fileSystem_;
  bool noReplace_;
  int32_t serverType_ = 0;
  bool sourceMissing_ = false;
  std::atomic<bool> failed_{false};
  int errorCode_ = 0;
};
