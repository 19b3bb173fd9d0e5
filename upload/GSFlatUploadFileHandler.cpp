/*
 * Sends a file to GCS from one thread, as a resumable session or, if it ends within its first
 * part, as a single insert. SessionLoop takes the parts in file order, opens the session at the
 * first full part and passes each chunk at sessionOffset_, which moves on only by what SendChunk
 * reports as stored. The destination object appears with the final chunk or the insert, and its
 * metadata goes to RecordETag. FinalizeUpload then merges the delta writes and discards them.
 */
#include "upload/GSFlatUploadFileHandler.h"

#include <cerrno>
#include <chrono>
#include <thread>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSEncryption.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"

namespace gs = tavo::gs;

namespace {

constexpr int kChunkAttempts = 10;
constexpr int kInsertAttempts = 30;
constexpr int kFirstDelayMs = 100;
constexpr int kMaxDelayMs = 1000;
// The final chunk has its own loop instead of a RetryHelper: three tries with two pauses, so at
// most two seconds of waiting between them.
constexpr int kFinalChunkTries = 3;
constexpr auto kFinalChunkPause = std::chrono::seconds(1);

}  // namespace

GSFlatUploadFileHandler::GSFlatUploadFileHandler(Params params) : GSUploadFileHandler(std::move(params)) {}

// The chunker thread runs this class's SessionLoop and uses sessionOffset_, so it has to be
// stopped here, before this part of the object is gone.
GSFlatUploadFileHandler::~GSFlatUploadFileHandler() { StopForDestruction(); }

std::shared_ptr<GSUploadFileHandler> GSFlatUploadFileHandler::MakeSameKind(const Params& params) {
  return std::make_shared<GSFlatUploadFileHandler>(params);
}

int GSFlatUploadFileHandler::StartChunker(int registryId) {
  return StartChunkerThread("gs_flat_chunker", registryId, [this] { SessionLoop(); });
}

void GSFlatUploadFileHandler::SessionLoop() {
  chunkerState_ = 2;
  std::optional<gs::ResumableSession> session;
  bool done = false;  // the final chunk or the single request was sent
  while (!errorHandler_->HasError()) {
    // Only the oldest part: the session takes the bytes in file order.
    UploadPart* part = IsPartReady(true);
    // done stays false here, so a session that is already open still gets its final chunk after
    // the loop.
    if (!part) break;
    if (errorHandler_->HasError() || part->extent == 0) {
      // An empty last part has nothing to send; the session, if any, gets
      // its empty final chunk below.
      ReleasePart(part, true);
      break;
    }
    TakePartBytes(part);
    // With a capacity of 8 MiB, a file of 19 MiB goes up as chunks at 0 and 8 MiB and a final
    // chunk of 3 MiB at 16. A file of 16 MiB has no short part and ends with an empty final chunk
    // at 16.
    if (part->extent == part->capacity) {
      if (!session) session = OpenSession();
      if (!session) {
        errno = EIO;
        Abort();
        ReleasePart(part, true);
        break;
      }
      // SendChunk still sees the old offset, which is where this chunk starts; after a failure it
      // returns 0 and the offset stays.
      sessionOffset_ += SendChunk(part, *session);
      bytesEnqueued_ = sessionOffset_;
      ReleasePart(part, true);
      continue;
    }
    // A short part is the file's last.
    if (!discarded_) {
      singlePartSent_ = true;  // from here the object may land
      if (session)
        SendFinalChunk(*session, part->data, part->extent);
      else
        FixedSizeUpload(part->data, part->extent);
    }
    bytesEnqueued_ += part->extent;
    // Keeps the block after the loop from sending a second final chunk.
    done = true;
    ReleasePart(part, true);
    break;
  }
  // Without a session nothing is sent here, so an empty file makes no object in this loop.
  if (!done && session && !errorHandler_->HasError() && !discarded_) {
    singlePartSent_ = true;
    SendFinalChunk(*session, nullptr, 0);
  }
  // Each way out of the loop leads here.
  EndChunker();
}

// The encryption key and the KMS key name are given when the session starts; the chunk calls carry
// only the session.
std::optional<gs::ResumableSession> GSFlatUploadFileHandler::OpenSession() {
  std::shared_ptr<gs::GsProtocolClient> storage = client_ ? client_->GetStorageClient() : nullptr;
  if (!storage) {
    CloudLogPrintf(LOG_ERROR, "Failed to create gs upload session: no GCS client for the bucket");
    return std::nullopt;
  }
  GSWriteOptions encryption = GSWriteEncryptionOption();
  gs::ResumableUploadRequest request;
  request.bucket = uri_.bucket;
  request.name = DestinationKey();
  request.key = encryption.key;
  request.kmsKeyName = encryption.kmsKeyName;
  gs::GsOutcome<gs::ResumableSession> outcome = storage->StartResumableUpload(request, NamedRetryOptions());
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_TRACE, "Failed to start gs upload session: %s", outcome.error().Describe().c_str());
    // One more request, and only for a retryable code; if that fails as well, the check below
    // reports it.
    if (gs::IsRetryablePartWriteCode(outcome.code())) {
      CloudLogPrintf(LOG_TRACE, "Retrying create gs upload session");
      outcome = storage->StartResumableUpload(request, NamedRetryOptions());
    }
  }
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to create gs upload session: %s", outcome.error().Describe().c_str());
    return std::nullopt;
  }
  return outcome.value();
}

// client_ is not tested for null, since a session exists only if OpenSession got a storage client
// from it. A retry sends the same part from the same sessionOffset_.
uint64_t GSFlatUploadFileHandler::SendChunk(UploadPart* part, const gs::ResumableSession& session) {
  std::shared_ptr<gs::GsProtocolClient> storage = client_->GetStorageClient();
  RetryHelper policy("GSFlatUploadFileHandler::GSUploadChunk::UploadChunk", kChunkAttempts, kFirstDelayMs,
                     kMaxDelayMs);
  for (;;) {
    // OK only once the session holds the whole chunk; a chunk stored short
    // is sent on from where the session says.
    gs::GsOutcome<gs::GsDone> outcome =
        storage->UploadChunk(session, sessionOffset_, part->data, part->extent, NamedRetryOptions());
    if (outcome.ok()) return part->extent;
    CloudLogPrintf(LOG_TRACE, "Retrying chunk upload to gs due to error: %s", outcome.error().Describe().c_str());
    if (policy.NextAttempt()) continue;
    CloudLogPrintf(LOG_ERROR, "Failed to upload part %d of %s to gs: %s", part->partNumber, key_.c_str(),
                   outcome.error().Describe().c_str());
    errno = EIO;
    Abort();
    return 0;
  }
}

// The total size passed along is sessionOffset_ + length: 16 MiB sent and 3 MiB left make 19. Null
// data goes with length 0.
void GSFlatUploadFileHandler::SendFinalChunk(const gs::ResumableSession& session, const char* data,
                                             uint64_t length) {
  std::shared_ptr<gs::GsProtocolClient> storage = client_->GetStorageClient();
  for (int attempt = 1;; ++attempt) {
    gs::GsOutcome<gs::ObjectMetadata> outcome =
        storage->UploadFinalChunk(session, sessionOffset_, data, length, sessionOffset_ + length, NamedRetryOptions());
    if (outcome.ok()) {
      RecordETag(outcome.value());  // an empty final chunk made a new object too
      return;
    }
    // Tested before the pause, so the last failure is reported without waiting.
    if (attempt == kFinalChunkTries) {
      CloudLogPrintf(LOG_ERROR, "Failed to finalise upload %s", outcome.error().Describe().c_str());
      errno = EIO;
      Abort();
      return;
    }
    std::this_thread::sleep_for(kFinalChunkPause);
  }
}

// Repeats after any error, not just retryable codes, until the policy gives up. The key is worked
// out once, so each attempt writes the same object.
void GSFlatUploadFileHandler::FixedSizeUpload(const char* data, uint64_t length) {
  RetryHelper policy("GSFlatUploadFileHandler::FixedSizeUpload::InsertObject", kInsertAttempts, kFirstDelayMs,
                     kMaxDelayMs);
  const std::string key = DestinationKey();
  for (;;) {
    gs::GsOutcome<gs::ObjectMetadata> outcome = InsertOnce(key, data, length);
    if (outcome.ok()) {
      RecordETag(outcome.value());
      return;
    }
    if (policy.NextAttempt()) {
      CloudLogPrintf(LOG_TRACE, "Retrying upload after error: %s", outcome.error().Describe().c_str());
      continue;
    }
    CloudLogPrintf(LOG_ERROR, "Upload failed, error: %s", outcome.error().Describe().c_str());
    errno = EIO;
    Abort();
    return;
  }
}

int GSFlatUploadFileHandler::FinalizeUpload() {
  // The merge must come first, because the clean-up discards the delta it reads.
  int result = MergeOrAbort();
  (void)CleanRemoteChunks();
  return result;
}

int GSFlatUploadFileHandler::CleanRemoteChunks() {
  // Bytes an unfinished session took stay with the session, which nothing
  // resumes: the destination is untouched.
  DiscardDelta();
  return 0;
}
