/*
 * Uploads the parts of a file as separate temporary objects and then composes them into the
 * destination. UploadChunk writes a part under CleanupPrefix and PartUploaded notes it in
 * composeSources_, under partListMutex_. FinalizeUpload composes the noted objects in part order,
 * merges the delta writes and has CleanRemoteChunks delete the temporary objects. A file that is a
 * single part skips the composing and goes straight to the destination key.
 */
#include "upload/GSParallelUploadFileHandler.h"

#include <algorithm>
#include <cerrno>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSEncryption.h"
#include "cloud/gs/protocol/GsComposite.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"

namespace gs = tavo::gs;

namespace {

constexpr int kAttempts = 10;
constexpr int kFirstDelayMs = 100;
constexpr int kMaxDelayMs = 1000;

// Shared by the part writes, the compose and both deletes; the name is all that differs.
RetryHelper Policy(const char* name) { return RetryHelper(name, kAttempts, kFirstDelayMs, kMaxDelayMs); }

}  // namespace

GSParallelUploadFileHandler::GSParallelUploadFileHandler(Params params) : GSUploadFileHandler(std::move(params)) {}

GSParallelUploadFileHandler::~GSParallelUploadFileHandler() {
  // Read before StopForDestruction, so that it tells the state in which the handler was destroyed.
  const bool neverClosed = !closed_;
  StopForDestruction();  // no part task is running from here on
  // Part objects exist only once the first full part opened the upload.
  if (neverClosed && multipartOpened_) (void)CleanRemoteChunks();
}

std::shared_ptr<GSUploadFileHandler> GSParallelUploadFileHandler::MakeSameKind(const Params& params) {
  return std::make_shared<GSParallelUploadFileHandler>(params);
}

int GSParallelUploadFileHandler::StartChunker(int registryId) {
  return StartChunkerThread("gs_par_chunker", registryId);
}

std::string GSParallelUploadFileHandler::CleanupPrefix() const {
  // The closing "/" limits the delete to this upload: with prefix "a/" and id "7",
  // "a/tmp_tavo_upload7/" does not match objects under "a/tmp_tavo_upload71/".
  return uri_.prefix + "tmp_tavo_upload" + uploadId_ + "/";
}

void GSParallelUploadFileHandler::UploadChunk(UploadPart* part) {
  // Not skipped after an Abort: a part queued before it still goes up, and
  // the clean-up deletes its object with the others.
  const std::string name =
      part->singlePart ? DestinationKey() : gs::RandomObjectName(CleanupPrefix()) + "/" + uri_.name;
  // The random name above is drawn once, outside the loop, so a retry writes the same object again
  // instead of leaving a second one.
  RetryHelper policy = Policy("GSParallelUploadFileHandler::UploadChunk::WriteObject");
  // A placeholder only: the loop body runs at least once and replaces it.
  gs::GsOutcome<gs::ObjectMetadata> outcome = gs::LocalError(gs::GsCode::Unknown, "not sent");
  for (int attempt = 1;; ++attempt) {
    CloudLogPrintf(LOG_TRACE, "Uploading gs parallel upload part %d try: %d", part->partNumber, attempt);
    outcome = InsertOnce(name, part->data, part->extent);
    // NextAttempt is asked last, so it is reached only after a failure that is worth repeating.
    if (outcome.ok() || !gs::IsRetryablePartWriteCode(outcome.code()) || !policy.NextAttempt()) break;
  }
  if (outcome.ok()) {
    // A single part is already the finished object, so its ETag is recorded here; other parts wait
    // for Compose to record the ETag of the whole.
    if (part->singlePart)
      RecordETag(outcome.value());
    else
      PartUploaded(part->partNumber, &outcome.value());
  } else {
    CloudLogPrintf(LOG_ERROR, "Upload part %d failed, cancelling upload: %s", part->partNumber,
                   outcome.error().Describe().c_str());
    errno = EIO;
    Abort();
  }
  // The part is given back only after its last use, and the task reports itself done after that,
  // when its result or error is already noted.
  ReleasePart(part, true);
  PartTaskDone();
}

// result must point to a gs::ObjectMetadata, as UploadChunk passes it. The generation ties the
// source to the very version this upload wrote.
void GSParallelUploadFileHandler::PartUploaded(int partNumber, const void* result) {
  const auto& object = *static_cast<const gs::ObjectMetadata*>(result);
  std::lock_guard<std::mutex> lock(partListMutex_);
  composeSources_.emplace_back(partNumber, gs::ComposeSource{object.name, object.generation, std::nullopt});
}

bool GSParallelUploadFileHandler::Compose() {
  // Parts are noted as they finish, perhaps 3, 1, 2; the object needs their bytes in the order 1,
  // 2, 3.
  std::sort(composeSources_.begin(), composeSources_.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  GSWriteOptions encryption = GSWriteEncryptionOption();
  gs::ComposeManyRequest request;
  request.bucket = uri_.bucket;
  for (const auto& [number, source] : composeSources_) request.sources.push_back(source);
  // Intermediates get a random prefix of their own outside CleanupPrefix, so CleanRemoteChunks
  // does not reach them and the delete below removes nothing else.
  request.prefix = gs::RandomObjectName(uri_.prefix + "tmp_tavo_upload_inter" + uploadId_ + "/") + "/";
  request.destination = DestinationKey();
  request.key = encryption.key;
  request.kmsKeyName = encryption.kmsKeyName;

  std::shared_ptr<gs::GsProtocolClient> storage = client_ ? client_->GetStorageClient() : nullptr;
  if (!storage) return false;
  RetryHelper policy = Policy("GSParallelUploadFileHandler::FinalizeUpload::ComposeMany");
  for (;;) {
    // Any error is retried with the same request, so the sources, destination and prefix stay the
    // same.
    gs::GsOutcome<gs::ObjectMetadata> outcome = gs::ComposeMany(*storage, request, NamedRetryOptions());
    if (outcome.ok()) {
      RecordETag(outcome.value());
      return true;
    }
    if (!policy.NextAttempt()) {
      CloudLogPrintf(LOG_ERROR, "Compose Failed for %s: %s", key_.c_str(), outcome.error().Describe().c_str());
      break;
    }
    CloudLogPrintf(LOG_WARNING, "Compose Failed: %s, retrying...", outcome.error().Describe().c_str());
  }
  // ComposeMany removes its intermediates itself, but not after a failure.
  RetryHelper cleanup = Policy("GSParallelUploadFileHandler::FinalizeUpload::DeleteByPrefix");
  (void)cleanup.RetryUntil([&] { return gs::DeleteByPrefix(*storage, uri_.bucket, request.prefix, NamedRetryOptions()); },
                           [](const gs::GsOutcome<gs::GsDone>& o) { return o.ok(); });
  // The compose has failed, whatever came of deleting the intermediates.
  return false;
}

// The order matters: Compose needs the part objects and the merge needs the delta, and
// CleanRemoteChunks drops both.
int GSParallelUploadFileHandler::FinalizeUpload() {
  int result = 0;
  if (multipartOpened_ && !Compose()) {
    // The destination is as it was: merging the delta into it would patch
    // the old object with this upload's rewrites.
    errno = EIO;
    Abort();
    result = -1;
  } else {
    result = MergeOrAbort();
  }
  // Runs after success and failure alike. Part objects that could not be deleted turn the result
  // into -1, even if the destination was written.
  if (CleanRemoteChunks() != 0) result = -1;
  return result;
}

// Without a storage client the delete is skipped and the result is 0; the source list and the
// delta are dropped in either case.
int GSParallelUploadFileHandler::CleanRemoteChunks() {
  int result = 0;
  std::shared_ptr<gs::GsProtocolClient> storage = client_ ? client_->GetStorageClient() : nullptr;
  if (storage) {
    const std::string prefix = CleanupPrefix();
    RetryHelper policy = Policy("GSParallelUploadFileHandler::CleanRemoteChunks::DeleteByPrefix");
    gs::GsOutcome<gs::GsDone> outcome =
        policy.RetryUntil([&] { return gs::DeleteByPrefix(*storage, uri_.bucket, prefix, NamedRetryOptions()); },
                          [](const gs::GsOutcome<gs::GsDone>& o) { return o.ok(); });
    if (!outcome.ok()) {
      CloudLogPrintf(LOG_ERROR, "Failed to delete some of the objects at %s %s", prefix.c_str(),
                     outcome.error().Describe().c_str());
      result = -1;
    }
  }
  composeSources_.clear();
  DiscardDelta();
  return result;
}
