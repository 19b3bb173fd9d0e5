// GSParallelUploadFileHandler: the GCS upload of a process run with
// GS_SPEEDUP. Every part goes up in parallel as an object of its own under
// the upload's private prefix ("<dir>tmp_tavo_upload<id>/<16 letters>/
// <name>"); the finish composes them in part order into the destination
// and deletes the prefix. A file that never fills its first part is one
// InsertObject of the destination. Part objects of a killed process stay
// in the bucket (they show as a folder); a failed upload, a failed compose
// and a handler destroyed unclosed delete them. Threads and ownership as
// in CloudUploadFileHandler; composeSources_ is guarded by partListMutex_
// while parts run, and read by the finish once none does.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "upload/GSUploadFileHandler.h"

class GSParallelUploadFileHandler final : public GSUploadFileHandler {
 public:
  explicit GSParallelUploadFileHandler(Params params);
  ~GSParallelUploadFileHandler() override;

  int StartChunker(int registryId) override;

 protected:
  void UploadChunk(UploadPart* part) override;
  [[nodiscard]] std::string OpenMultipart() override { return uploadId_; }
  // result: the new part object's tavo::gs::ObjectMetadata.
  void PartUploaded(int partNumber, const void* result) override;
  [[nodiscard]] int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  [[nodiscard]] std::shared_ptr<GSUploadFileHandler> MakeSameKind(const Params& params) override;

 private:
  // "<dir>tmp_tavo_upload<id>/": every part object of the upload lies below.
  [[nodiscard]] std::string CleanupPrefix() const;
  // False leaves the destination as it was.
  [[nodiscard]] bool Compose();

  std::vector<std::pair<int, tavo::gs::ComposeSource>> composeSources_;
};
