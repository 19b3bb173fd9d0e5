// GSUploadFileHandler: what the two GCS upload handlers share: the bucket's
// client, the part rules (GCS's own bounds of 1 and 2000 MiB around the
// write file's defaults), the destination's object name, the largest
// object, the single request that writes a whole object, and what merge,
// truncate and read-back need (a ranged-read reader of the object, a
// writer of the same kind that replaces it, a removal). Compose takes
// whole objects only, so rebuilds copy no parts on the server. Threads and
// ownership as in CloudUploadFileHandler.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud/gs/protocol/GsOutcome.h"
#include "cloud/gs/protocol/GsTypes.h"
#include "upload/CloudUploadFileHandler.h"

class GSClient;

class GSUploadFileHandler : public CloudUploadFileHandler {
 public:
  // As S3UploadFileHandler's: keepContent: opened without O_TRUNC;
  // waitInClose: opened with O_SYNC or O_DSYNC; initialSize: the file's
  // size as the write file knows it; cacheBytes: the upload cache the part
  // sizes are bounded by.
  struct Params {
    std::shared_ptr<GSClient> client;
    std::shared_ptr<UploadTarget> target;
    CLOUDURI uri;
    bool keepContent = false;
    bool waitInClose = false;
    uint64_t initialSize = 0;
    UploadChunkSizer::Bounds bounds;  // the write file's defaults; GCS's own bounds are set here
    std::vector<int> doublingParts;
    std::shared_ptr<SpPathKeys> metadataEntry;
    int openKind = 0;
    uint64_t cacheBytes = 2147483648ULL;
  };

  [[nodiscard]] uint64_t GetMaxObjectSize() override;
  // What GetMaxObjectSize of a handler made with params answers, without
  // making the handler.
  [[nodiscard]] static uint64_t MaxObjectSizeFor(const Params& params);

 protected:
  explicit GSUploadFileHandler(Params params);

  // A new handler of the same kind made with params.
  [[nodiscard]] virtual std::shared_ptr<GSUploadFileHandler> MakeSameKind(const Params& params) = 0;

  [[nodiscard]] std::unique_ptr<ObjectReader> OpenObjectReader(const CLOUDURI& uri, uint64_t size) override;
  [[nodiscard]] std::shared_ptr<CloudUploadFileHandler> MakeRewriteWriter(const CLOUDURI& uri) override;
  [[nodiscard]] int RemoveObject(const CLOUDURI& uri) override;

  // The destination's object name: the bare name at the bucket's root.
  [[nodiscard]] std::string DestinationKey() const;
  // One InsertObject of [data, data + length) as name, with the write
  // encryption options, under the layer's own retries not at all.
  [[nodiscard]] tavo::gs::GsOutcome<tavo::gs::ObjectMetadata> InsertOnce(const std::string& name, const char* data,
                                                                        uint64_t length);
  // The new object's ETag into the path's metadata entry.
  void RecordETag(const tavo::gs::ObjectMetadata& object);
  // Removes the delta file, if any, from its store.
  void DiscardDelta();
  // The options of a request under one of this handler's named retries.
  [[nodiscard]] tavo::gs::CallOptions NamedRetryOptions() const;

  std::shared_ptr<GSClient> client_;
  Params rules_;  // what a rewrite's writer is made with
};
