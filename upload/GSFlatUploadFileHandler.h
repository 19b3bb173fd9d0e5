// GSFlatUploadFileHandler: the GCS upload of a process run without
// GS_SPEEDUP: one resumable upload session that takes the parts strictly
// in file order, each full part as one chunk and the last part (or an
// empty chunk) as the final chunk that makes the object. A file that never
// fills its first part is one InsertObject instead. The whole session runs
// on the handler's own chunker thread "gs_flat_chunker", so an open file
// holds no worker of the shared pools while it waits for its next part.
// A failed upload leaves the destination as it was: the session is
// dropped unfinished. Threads and ownership as in CloudUploadFileHandler;
// sessionOffset_ belongs to the chunker thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "upload/GSUploadFileHandler.h"

class GSFlatUploadFileHandler final : public GSUploadFileHandler {
 public:
  explicit GSFlatUploadFileHandler(Params params);
  ~GSFlatUploadFileHandler() override;

  int StartChunker(int registryId) override;

 protected:
  // Never called: this handler's chunker sends the parts itself.
  void UploadChunk(UploadPart* part) override { (void)part; }
  [[nodiscard]] std::string OpenMultipart() override { return uploadId_; }
  [[nodiscard]] int FinalizeUpload() override;
  int CleanRemoteChunks() override;
  [[nodiscard]] std::shared_ptr<GSUploadFileHandler> MakeSameKind(const Params& params) override;

 private:
  // The body of the chunker thread: takes the parts in order and sends them.
  void SessionLoop();
  // Null after the session could not be made.
  [[nodiscard]] std::optional<tavo::gs::ResumableSession> OpenSession();
  // A full part as the session's next chunk: its extent, or 0 after a
  // failure (the upload is then aborted).
  [[nodiscard]] uint64_t SendChunk(UploadPart* part, const tavo::gs::ResumableSession& session);
  // The last bytes (possibly none): the object is complete.
  void SendFinalChunk(const tavo::gs::ResumableSession& session, const char* data, uint64_t length);
  // The whole file in one request, without a session.
  void FixedSizeUpload(const char* data, uint64_t length);

  uint64_t sessionOffset_ = 0;  // bytes the session has accepted
};
