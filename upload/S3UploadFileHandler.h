// S3UploadFileHandler: the S3 requests of an upload. A file that never
// fills its first part is one PutObject; a file that does becomes a
// multipart upload (CreateMultipartUpload, one UploadPart per part,
// CompleteMultipartUpload; AbortMultipartUpload when it fails or the
// handler is destroyed unclosed). RemoteCopyPart copies a range of another
// object into a part on the server. Part bodies are read in place from the
// part buffers. Threads and ownership as in CloudUploadFileHandler;
// completedParts_ is guarded by partsMutex_.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "upload/CloudUploadFileHandler.h"

class S3Client;

class S3UploadFileHandler final : public CloudUploadFileHandler {
 public:
  // keepContent: opened without O_TRUNC; waitInClose: opened with O_SYNC
  // or O_DSYNC; initialSize: the file's size as the write file knows it.
  // cacheBytes: the upload cache the part sizes are bounded by.
  struct Params {
    std::shared_ptr<S3Client> client;
    std::shared_ptr<UploadTarget> target;
    CLOUDURI uri;
    bool keepContent = false;
    bool waitInClose = false;
    uint64_t initialSize = 0;
    UploadChunkSizer::Bounds bounds;  // the write file's defaults; S3's own bounds are set here
    std::vector<int> doublingParts = {30, 80};
    std::shared_ptr<SpPathKeys> metadataEntry;
    int openKind = 0;
    uint64_t cacheBytes = 2147483648ULL;
  };
  explicit S3UploadFileHandler(Params params);
  ~S3UploadFileHandler() override;

  int StartChunker(int registryId) override;
  [[nodiscard]] uint64_t GetMaxObjectSize() override;
  // What GetMaxObjectSize of a handler made with params answers before
  // its first part, without making the handler.
  [[nodiscard]] static uint64_t MaxObjectSizeFor(const Params& params);

  // Copies [offset, offset + length) of source into part partNumber: 200,
  // the failed reply's HTTP status, or 403 without a client.
  int RemoteCopyPart(CLOUDURI source, uint64_t offset, uint64_t length, int partNumber);
  // Aborts the multipart session uploadId of uri (one an earlier process
  // left open); false when the server did not confirm it.
  [[nodiscard]] static bool AbortSession(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri,
                                         const std::string& uploadId);
  // An entry already present for the number is kept.
  void AddCompletedPart(int partNumber, const std::string& eTag);
  [[nodiscard]] size_t CompletedPartCount();

 protected:
  void UploadChunk(UploadPart* part) override;
  [[nodiscard]] std::string OpenMultipart() override;
  [[nodiscard]] int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  void RemovePart(UploadedPartRecord* record) override;
  [[nodiscard]] int64_t ReadPartFromRemote(UploadedPartRecord*, void*, uint64_t, uint64_t) override { return 0; }
  [[nodiscard]] bool DelaySinglePart() override;
  [[nodiscard]] bool SendsPartsFromCopy() override { return true; }
  [[nodiscard]] std::unique_ptr<PartDigest> NewPartDigest() override;
  [[nodiscard]] std::unique_ptr<ObjectReader> OpenObjectReader(const CLOUDURI& uri, uint64_t size) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeRewriteWriter(const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveObject(const CLOUDURI& uri) override;
  [[nodiscard]] bool AcceptsPartCopies() override { return true; }
  [[nodiscard]] bool ServerCopyAllowed() override;
  [[nodiscard]] int CopyPartFrom(const CLOUDURI& source, uint64_t offset, uint64_t length, int partNumber,
                                 bool abortOnFailure) override;

 private:
  void PutWholeObject(UploadPart* part);
  void SendPart(UploadPart* part);
  // Whether the object's ETag is expected (a non-empty multipart digest):
  // a completion that reached the server and lost its reply.
  [[nodiscard]] bool ObjectHasETag(const std::string& expected);
  // The part copy without the end of the running upload.
  [[nodiscard]] int CopyPart(CLOUDURI source, uint64_t offset, uint64_t length, int partNumber);

  std::shared_ptr<S3Client> client_;
  std::string billing_;
  uint64_t cacheBytes_;  // the upload cache until the handler is registered
  Params rules_;         // what a rewrite's writer is made with
  std::map<int32_t, std::string> completedParts_;  // part number -> ETag
};
