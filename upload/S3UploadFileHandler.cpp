/*
 * Writes a file's bytes to an S3 object, either as one PutObject or as the parts of a multipart
 * upload, some of which may be ranges copied from existing objects on the server. The part tasks
 * record each stored part's ETag in completedParts_ under partsMutex_, and FinalizeUpload turns
 * that record into the completion request before handing over to MergeOrAbort. A failed part calls
 * Abort, and the other tasks look at errorHandler_ before and between their attempts so that they
 * stop early. A task reports PartTaskDone only after its result or its failure is recorded,
 * because completion relies on that order. The remaining code sizes parts, reads objects back by
 * range, and deletes objects or abandoned uploads.
 */
#include "upload/S3UploadFileHandler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "cloud/http/Digest.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/CloudLog.h"
#include "metadata/SpPathKeys.h"
#include "upload/ObjectSizeLimit.h"
#include "upload/RangedObjectReader.h"
#include "upload/UpstreamPool.h"

namespace s3 = tavo::s3;

namespace {

// Fits the SHA-256 stream to the PartDigest interface, so the code that feeds a part need not know
// which hash is used. NewPartDigest creates it only for clients that sign the payload hash.
class Sha256PartDigest final : public PartDigest {
 public:
  void Update(const void* data, size_t length) override { sha_.Update(data, length); }
  std::string FinishHex() override { return sha_.FinishHex(); }

 private:
  tavo::http::Sha256Stream sha_;
};

// The back-off bounds shared by the put, part, completion and part copy policies below: waits
// start at 10 ms and are capped at one second.
constexpr int kInitialDelayMs = 10;
constexpr int kMaxDelayMs = 1000;
constexpr int kPutAttempts = 64;
constexpr int kPartAttempts = 10;
constexpr int kCompleteAttempts = 64;
// A range copy gets a single attempt of its own. The failure goes back as a status to the caller
// of RemoteCopyPart or CopyPartFrom, and CopyPartFrom can abort the upload on it.
constexpr int kCopyAttempts = 1;
constexpr const char* kContentType = "binary/octet-stream";

std::string ObjectKey(const CLOUDURI& uri) {
  // The root prefix "/" is dropped and one leading slash is removed, since S3 keys carry none
  // here: prefix "/a/" with name "b" gives "a/b", and prefix "/" with name "b" gives "b".
  std::string key = uri.prefix == "/" ? uri.name : uri.prefix + uri.name;
  if (!key.empty() && key[0] == '/') key.erase(0, 1);
  return key;
}

// The retry kind of a failed attempt: a reply that names its own wait is a
// throttle, counted against the larger limit.
int AttemptKind(const s3::S3Error& error) {
  return error.Header("retry-after") ? RetryHelper::kThrottled : RetryHelper::kOrdinaryFailure;
}

// Waits before the next attempt of a failed request as the failure asks:
// the server's own wait when it names one, else the policy's back-off.
// False when the request must not go again: the layer marks the failure
// final (400, 403, 404, 501 and the like), or the attempts are used up.
bool WaitToRetry(RetryHelper& policy, const s3::S3Error& error) {
  if (!error.retryable) return false;
  int64_t serverWait = RetryAfterDelayMs(error);
  // A wait of 0 is still the server's own answer and is honoured as such; only a negative value
  // means that the reply named no wait.
  if (serverWait >= 0) return policy.WaitAsServerAsks(serverWait);
  return policy.NextAttempt(AttemptKind(error));
}

// A final failure of a reply that is no S3 answer.
s3::S3Error NotAnS3Reply(const char* what) {
  s3::S3Error error;
  error.code = "NotS3";
  error.message = what;
  return error;
}

// A write answered 200 without an ETag did not come from an S3 server (a
// web server answers 200 to anything): nothing says the bytes are stored.
template <class T>
s3::S3Outcome<T> RequireETag(s3::S3Outcome<T> outcome) {
  // Failed outcomes pass through unchanged, so their retryable mark still steers WaitToRetry.
  if (outcome.ok() && outcome.value().etag.empty()) return NotAnS3Reply("the reply names no ETag");
  return outcome;
}

// Gives RetryUntil a hook typed for its outcome, through which it learns the wait a reply asks
// for.
template <class T>
std::function<int64_t(const s3::S3Outcome<T>&)> ServerWaitHook() {
  return [](const s3::S3Outcome<T>& outcome) { return RetryAfterHook(outcome); };
}

// Calls the observer's operation when a host program registered one.
void Observe(void (*operation)(const std::string&, int, uint64_t), const std::string& uri, uint64_t bytes) {
  if (operation) operation(uri, 1, bytes);
}

// The part sizer of an upload made with params: S3's own bounds around the
// write file's defaults.
UploadChunkSizer MakeSizer(const S3UploadFileHandler::Params& params) {
  UploadChunkSizer::Bounds bounds = params.bounds;
  // The bounds are in MiB. S3 refuses a completion in which a part other than the last is below 5
  // MiB, so the lower bound must not drop under that.
  bounds.cloudMinMiB = 5;
  bounds.cloudMaxMiB = 2000;
  // Without a client the sizer works from default credentials, so a size limit can be computed
  // even when there is no connection.
  Credentials settings = params.client ? params.client->credentials : Credentials{};
  return UploadChunkSizer(settings, bounds, params.doublingParts, params.cacheBytes);
}

}  // namespace

S3UploadFileHandler::S3UploadFileHandler(Params params)
    : CloudUploadFileHandler(params.metadataEntry, params.openKind, params.uri, params.target),
      client_(params.client),
      cacheBytes_(params.cacheBytes),
      rules_(params) {
  // rules_ is the template from which MakeRewriteWriter derives its writers. The copy kept there
  // does not carry the metadata entry whose ETag this upload updates.
  rules_.metadataEntry = nullptr;
  if (client_) billing_ = client_->billing;
  keepContent_ = params.keepContent;
  waitInClose_ = params.waitInClose;
  // Only a write that keeps the old content starts at the object's present size: with initialSize
  // 100 both values start at 100 when keepContent is set, and at 0 when it is not.
  fileEnd_ = fileSize_ = params.keepContent ? params.initialSize : 0;
  sizer_ = std::make_unique<UploadChunkSizer>(MakeSizer(params));
  partSize_ = sizer_->StartSize();
}

// closed_ is read first, so nothing StopForDestruction does can change the decision. The stop runs
// here, while this class's members and overrides still exist. An upload that was never closed is
// then aborted, because its parts would otherwise stay stored on the server; the result is dropped
// as a destructor has no caller to report to.
S3UploadFileHandler::~S3UploadFileHandler() {
  bool neverClosed = !closed_;
  StopForDestruction();
  if (neverClosed && UploadIdNotNull()) (void)CleanRemoteChunks();
}

int S3UploadFileHandler::StartChunker(int registryId) { return StartChunkerThread("s3_chunker", registryId); }

// Only the two POSIX modes with metadata ask for the delay. Without a client there are no
// credentials to consult and the answer is false.
bool S3UploadFileHandler::DelaySinglePart() {
  if (!client_) return false;
  Credentials::PosixMode mode = client_->credentials.posix_mode;
  return mode == Credentials::PosixMode::EnabledWithMetadata ||
         mode == Credentials::PosixMode::PermissiveWithMetadata;
}

// Null tells the caller to compute no digest: either there is no client, or the client does not
// sign the payload hash and hashing would be wasted work.
std::unique_ptr<PartDigest> S3UploadFileHandler::NewPartDigest() {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetTransferSdkClient() : nullptr;
  if (!sdk || !sdk->SignsPayloadHash()) return nullptr;
  return std::make_unique<Sha256PartDigest>();
}

// Part tasks finish on different threads, hence the lock. PutWholeObject records its ETag here as
// well, so CompletedPartCount counts a whole-object put as one part.
void S3UploadFileHandler::AddCompletedPart(int partNumber, const std::string& eTag) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  CloudLogPrintf(LOG_TRACE, "[%s] Adding part %d / %s", uploadId_.c_str(), partNumber, eTag.c_str());
  completedParts_.emplace(partNumber, eTag);
}

size_t S3UploadFileHandler::CompletedPartCount() {
  std::lock_guard<std::mutex> lock(partsMutex_);
  return completedParts_.size();
}

// Removes only the local record, so the completion no longer names this part. Bytes already sent
// stay with the upload on the server until it is completed or aborted.
void S3UploadFileHandler::RemovePart(UploadedPartRecord* record) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  CloudLogPrintf(LOG_TRACE, "Removing part %d / %s", record->partNumber, key_.c_str());
  completedParts_.erase(record->partNumber);
}

// The task that sends one part. Both ways out release the part and then call PartTaskDone exactly
// once; a new early return must do the same, or the count of running parts would never come down.
void S3UploadFileHandler::UploadChunk(UploadPart* part) {
  if (errorHandler_->HasError()) {
    CloudLogPrintf(LOG_DEBUG, "Skipping upload of part %d for %s (already cancelled)", part->partNumber,
                   key_.c_str());
    ReleasePart(part, true);
    PartTaskDone();
    return;
  }
  const UploadObserverTable* observers = target_ ? target_->Observers() : nullptr;
  std::string uriText = CLOUDURI::ToUri(uri_);
  // Copied now because the observer's after call comes when the part has already been released.
  uint64_t bytes = part->extent;
  if (observers) Observe(observers->before, uriText, bytes);
  if (!client_ || !client_->GetTransferSdkClient()) {
    CloudLogPrintf(LOG_TRACE, "[UploadChunk] S3 client unavailable");
    errno = EACCES;
    Abort();
  } else if (part->singlePart) {
    PutWholeObject(part);
  } else {
    SendPart(part);
  }
  ReleasePart(part, true);
  // Also called when the upload failed, so the before and after calls stay paired. A part skipped
  // at the top gets neither.
  if (observers) Observe(observers->after, uriText, bytes);
  // Kept last: it ends this part's share of the running upload, and completion may follow, so the
  // ETag or the abort must already be in place.
  PartTaskDone();
}

// Sends the whole object in one request. No multipart upload is opened on this path, so
// FinalizeUpload has nothing to join and goes straight to MergeOrAbort; the new ETag is therefore
// given to the metadata entry here.
void S3UploadFileHandler::PutWholeObject(UploadPart* part) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_->GetTransferSdkClient();
  S3RequestOptions options = S3ClientManager::ParseS3Options();
  s3::PutObjectRequest request;
  request.bucket = uri_.bucket;
  request.key = ObjectKey(uri_);
  request.body = PartBody(part);
  request.options = ToWriteOptions(options);
  request.options.contentType = kContentType;
  if (target_) request.options.metadata = target_->BuildUploadMetadata(uri_);
  // This request replaces the object: its tags and ACL are read first, to
  // be written back once the upload is complete.
  if (target_ && !objectMetadata_) objectMetadata_ = target_->DownloadMetadata(uri_);

  RetryHelper policy("S3UploadFileHandler::UploadChunk::PutObject " + key_, kPutAttempts, kInitialDelayMs,
                     kMaxDelayMs, retryState_);
  retryState_->Wait(0);
  for (;;) {
    // Each attempt sends the same request, which replaces the entire object, so an attempt that
    // reached the server but lost its reply leaves nothing to undo before the next one.
    s3::S3Outcome<s3::PutObjectResult> outcome =
        RequireETag(sdk->PutObject(request, NamedRetryCallOptions(*client_)));
    if (outcome.ok()) {
      if (metadataEntry_) (void)metadataEntry_->UpdateETag(outcome.value().etag);
      AddCompletedPart(part->partNumber, outcome.value().etag);
      break;
    }
    if (WaitToRetry(policy, outcome.error())) continue;
    CloudLogPrintf(LOG_ERROR, "Failed to Upload file %s to bucket %s with error %s", key_.c_str(),
                   uri_.bucket.c_str(), outcome.error().Describe().c_str());
    errno = EIO;
    // Puts the upload into its failed state; tasks still to run then see the error and skip their
    // parts.
    Abort();
    break;
  }
  if (!errorHandler_->HasError())
    CloudLogPrintf(LOG_TRACE, "Uploaded file %s - size %d", key_.c_str(), static_cast<int>(part->extent));
}

void S3UploadFileHandler::SendPart(UploadPart* part) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_->GetTransferSdkClient();
  S3RequestOptions options = S3ClientManager::ParseS3Options();
  s3::UploadPartRequest request;
  request.bucket = uri_.bucket;
  request.key = ObjectKey(uri_);
  // Taken from the part itself, not from uploadId_, which CopyPart may be setting under slotMutex_
  // on another thread.
  request.uploadId = part->uploadId;
  request.partNumber = part->partNumber;
  request.body = PartBody(part);
  request.customerKey = WriteCustomerKey(options);
  s3::CallOptions call = NamedRetryCallOptions(*client_);
  // The callback holds its own reference to the error handler, so it does not depend on this
  // object's lifetime. Through it a transfer already running can stop once another part has
  // failed.
  std::shared_ptr<QKStreamErrorHandler> error = errorHandler_;
  call.keepGoing = [error] { return !error->HasError(); };

  // The last byte, inclusive, for the log lines: offset 5242880 with extent 5242880 ends at
  // 10485759.
  uint64_t last = part->offset + part->extent - 1;
  CloudLogPrintf(LOG_TRACE, "[started] Multipart upload of %s / %d [%lu:%lu] belonging to %s", key_.c_str(),
                 part->partNumber, static_cast<unsigned long>(part->offset), static_cast<unsigned long>(last),
                 part->uploadId.c_str());
  RetryHelper policy("S3UploadFileHandler::UploadChunk::UploadPart", kPartAttempts, kInitialDelayMs, kMaxDelayMs,
                     retryState_);
  for (;;) {
    s3::S3Outcome<s3::CopyResult> outcome = RequireETag(sdk->UploadPart(request, call));
    if (outcome.ok()) {
      CloudLogPrintf(LOG_TRACE, "[completed] Multipart upload of %s / %d  [%lu:%lu] belonging to %s with eTag %s",
                     key_.c_str(), part->partNumber, static_cast<unsigned long>(part->offset),
                     static_cast<unsigned long>(last), part->uploadId.c_str(), outcome.value().etag.c_str());
      AddCompletedPart(part->partNumber, outcome.value().etag);
      return;
    }
    // The order of the two tests matters: the wait comes first, so a failure of another part
    // during that wait is noticed before this part is sent again.
    if (WaitToRetry(policy, outcome.error()) && !errorHandler_->HasError()) continue;
    CloudLogPrintf(LOG_ERROR, "Failed to upload part %d of %s: %s", part->partNumber, part->uploadId.c_str(),
                   outcome.error().Describe().c_str());
    errno = EIO;
    Abort();
    return;
  }
}

// Returns the new upload id, or "__null__" on failure. The marker is deliberately not empty:
// CopyPart opens an upload only while uploadId_ is empty, so one failed opening is not repeated by
// every later copy.
std::string S3UploadFileHandler::OpenMultipart() {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[OpenMultipart] S3 client unavailable");
    return "__null__";
  }
  s3::CreateMultipartUploadRequest request;
  request.bucket = uri_.bucket;
  request.key = ObjectKey(uri_);
  request.options = ToWriteOptions(S3ClientManager::ParseS3Options());
  request.options.contentType = kContentType;
  // Sent once under the client's own strategy: a lost create costs nothing.
  s3::S3Outcome<s3::CreateMultipartUploadResult> outcome =
      sdk->CreateMultipartUpload(request, SingleCallOptions(*client_));
  // A 200 reply without an id is turned into a failure, as parts could not be addressed to such an
  // upload.
  if (outcome.ok() && outcome.value().uploadId.empty()) outcome = NotAnS3Reply("the reply names no upload id");
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to create s3 file uploader: %s", outcome.error().Describe().c_str());
    return "__null__";
  }
  return outcome.value().uploadId;
}

// Needs a non-null client_. An empty expected value is never a match, so a digest that could not
// be formed does not pass for a completed object. Both ETags go through BareETag so that they are
// compared in the same form.
bool S3UploadFileHandler::ObjectHasETag(const std::string& expected) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_->GetSdkClient();
  if (!sdk || expected.empty()) return false;
  s3::HeadObjectRequest request;
  request.bucket = uri_.bucket;
  request.key = ObjectKey(uri_);
  request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
  s3::S3Outcome<s3::ObjectInfo> head = sdk->HeadObject(request, SingleCallOptions(*client_));
  return head.ok() && s3::BareETag(head.value().etag) == s3::BareETag(expected);
}

// Completes the multipart upload if one was opened, then lets MergeOrAbort finish. The calls that
// store parts must have ended by now, since the part list is copied once and later additions would
// be left out. Returns -1 with errno set when the completion fails.
int S3UploadFileHandler::FinalizeUpload() {
  if (multipartOpened_) {
    std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetTransferSdkClient() : nullptr;
    if (!sdk) {
      CloudLogPrintf(LOG_TRACE, "[FinalizeUpload] S3 client unavailable");
      Abort();
      errno = EACCES;
      return -1;
    }
    s3::CompleteMultipartUploadRequest request;
    request.bucket = uri_.bucket;
    request.key = ObjectKey(uri_);
    request.uploadId = uploadId_;
    {
      std::lock_guard<std::mutex> lock(partsMutex_);
      // S3 requires the parts in ascending number and rejects the list otherwise, so
      // completedParts_ must iterate in that order.
      for (const auto& [number, eTag] : completedParts_) request.parts.push_back(s3::CompletedPart{number, eTag});
    }
    CloudLogPrintf(LOG_TRACE, "[upload:%s] Joining multi-parts of %s with %lu parts", uploadId_.c_str(),
                   uri_.name.c_str(), static_cast<unsigned long>(request.parts.size()));
    // What the server names the completed object: the parts' digest.
    const std::string expected = s3::MultipartETag(request.parts);

    using Outcome = s3::S3Outcome<s3::CompleteMultipartUploadResult>;
    RetryHelper policy("S3UploadFileHandler::FinalizeUpload::CompleteMultipartUpload", kCompleteAttempts,
                       kInitialDelayMs, kMaxDelayMs);
    // attempts separates an upload that is gone from one completed by an attempt whose reply was
    // lost. If attempt 1 gets NoSuchUpload, lostReply stays false and the request goes again; if
    // attempt 2 gets it too, lostReply becomes true, the loop stops, and ObjectHasETag decides.
    int attempts = 0;
    bool lostReply = false;
    Outcome outcome = policy.RetryUntil(
        [&] {
          ++attempts;
          return sdk->CompleteMultipartUpload(request, NamedRetryCallOptions(*client_));
        },
        [&](const Outcome& o) {
          if (o.ok()) return true;
          // NoSuchUpload after a retry: an earlier attempt may have completed
          // the upload and lost its reply; the object's ETag tells (its size
          // cannot: an older object may have the same). The first such answer
          // is asked once more.
          if (o.error().code == "NoSuchUpload") {
            lostReply = attempts > 1;
            return lostReply;
          }
          CloudLogPrintf(LOG_TRACE, "Error: %s ** %s", o.error().message.c_str(), o.error().code.c_str());
          // Other errors end the loop at once when marked final, and are tried again within the
          // policy's limit when not.
          return !o.error().retryable;
        },
        ServerWaitHook<s3::CompleteMultipartUploadResult>());
    std::string eTag;
    if (outcome.ok()) {
      // Some gateways answer the completion with an empty ETag; the object
      // then carries the parts' digest.
      eTag = outcome.value().etag.empty() ? expected : outcome.value().etag;
    } else if (lostReply && ObjectHasETag(expected)) {
      // The object carries the expected digest, so an earlier attempt did complete the upload and
      // the failure is treated as success.
      eTag = expected;
    } else {
      CloudLogPrintf(LOG_ERROR, "Failed to complete multipart upload of %s: %s %s %s", uploadId_.c_str(),
                     uri_.name.c_str(), outcome.error().message.c_str(), outcome.error().code.c_str());
      Abort();
      errno = EIO;
      return -1;
    }
    if (metadataEntry_) (void)metadataEntry_->UpdateETag(eTag);
  }
  return MergeOrAbort();
}

// Aborts the upload on the server; returns 0 when there is none to abort. Both conditions are
// needed: CopyPart sets multipartOpened_ before it knows whether the opening worked, so the flag
// can be true while the id is only the failure marker.
int S3UploadFileHandler::CleanRemoteChunks() {
  int result = 0;
  if (multipartOpened_ && UploadIdNotNull()) {
    std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetSdkClient() : nullptr;
    if (!sdk) {
      CloudLogPrintf(LOG_TRACE, "[CleanRemoteChunks] S3 client unavailable");
      errno = EACCES;
      return -1;
    }
    s3::S3Outcome<s3::S3Done> outcome =
        sdk->AbortMultipartUpload(uri_.bucket, ObjectKey(uri_), uploadId_, SingleCallOptions(*client_));
    if (!outcome.ok()) {
      CloudLogPrintf(LOG_ERROR, "Failed to abort multipart upload: %s", outcome.error().Describe().c_str());
      errno = EIO;
      result = -1;
    }
  }
  return result;
}

// Returns 200 or the status of the failed copy. A refused copy does not abort the upload here,
// which leaves the caller free to supply the part another way; only an unavailable client aborts,
// inside CopyPart.
int S3UploadFileHandler::RemoteCopyPart(CLOUDURI source, uint64_t offset, uint64_t length, int partNumber) {
  int result = CopyPart(std::move(source), offset, length, partNumber);
  PartTaskDone();
  return result;
}

// Like RemoteCopyPart, but with abortOnFailure set a status other than 200 fails the whole upload.
int S3UploadFileHandler::CopyPartFrom(const CLOUDURI& source, uint64_t offset, uint64_t length, int partNumber,
                                      bool abortOnFailure) {
  int result = CopyPart(source, offset, length, partNumber);
  // Before the running upload ends: the upload must not complete without the part.
  if (result != 200 && abortOnFailure) Abort();
  PartTaskDone();
  return result;
}

int S3UploadFileHandler::CopyPart(CLOUDURI source, uint64_t offset, uint64_t length, int partNumber) {
  if (source.prefix == "/") source.prefix.clear();
  {
    // Copies may start at the same time. The lock lets the first one open the upload while the
    // others wait and then use the same id, so the parts do not end up in separate uploads.
    std::lock_guard<std::mutex> lock(slotMutex_);
    if (uploadId_.empty()) {
      multipartOpened_ = true;
      uploadId_ = OpenMultipart();
    }
  }
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetTransferSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[RemoteCopyPart] S3 client unavailable");
    Abort();
    // A missing client is reported in the same terms as a server's refusal, so callers have only
    // HTTP statuses to compare.
    return 403;
  }
  S3RequestOptions options = S3ClientManager::ParseS3Options();
  s3::UploadPartCopyRequest request;
  request.sourceBucket = source.bucket;  // the protocol layer encodes bucket and key
  request.sourceKey = ObjectKey(source);
  request.bucket = uri_.bucket;
  request.key = ObjectKey(uri_);
  request.uploadId = uploadId_;
  request.partNumber = partNumber;
  // The range is inclusive, so length must be at least 1: offset 0 with length 5242880 asks for
  // bytes 0 to 5242879.
  request.sourceRange = s3::ByteRangeHeader(offset, offset + length - 1);
  request.customerKey = WriteCustomerKey(options);
  // The source is decrypted with the read key and the destination written with the write key. The
  // source key is sent only when a read algorithm is configured.
  if (!options.readKeyAlgorithm.empty()) request.sourceCustomerKey = ReadCustomerKey(options);

  CloudLogPrintf(LOG_TRACE, "[started] Remote multipart upload of %s / %d belonging to %s", key_.c_str(),
                 partNumber, uploadId_.c_str());
  using Outcome = s3::S3Outcome<s3::CopyResult>;
  RetryHelper policy("S3UploadFileHandler::RemoteCopyPart::UploadPartCopy", kCopyAttempts, kInitialDelayMs,
                     kMaxDelayMs);
  Outcome outcome = policy.RetryUntil(
      [&] { return sdk->UploadPartCopy(request, NamedRetryCallOptions(*client_)); },
      [](const Outcome& o) {
        if (!o.ok())
          CloudLogPrintf(LOG_TRACE, "Error: %s ** %s", o.error().message.c_str(), o.error().code.c_str());
        return o.ok();
      },
      ServerWaitHook<s3::CopyResult>());
  int result = 200;
  if (outcome.ok()) {
    AddCompletedPart(partNumber, outcome.value().etag);
    CloudLogPrintf(LOG_TRACE, "[completed] Remote multipart upload of %s / %d belonging to %s with eTag %s and size %d",
                   key_.c_str(), partNumber, uploadId_.c_str(), outcome.value().etag.c_str(),
                   static_cast<int>(length));
    // Copies finish in any order, so the size only ever grows: if the part ending at 20 MiB
    // finishes before the one ending at 10 MiB, the size stays 20 MiB. The lock makes reading,
    // comparing and storing one step, which separate atomic accesses would not.
    std::lock_guard<std::mutex> lock(slotMutex_);
    uint64_t end = std::max(fileSize_.load(), offset + length);
    fileSize_ = end;
    fileEnd_ = end;
  } else {
    CloudLogPrintf(LOG_ERROR, "[failed] Remote multipart upload of %s error: %s", key_.c_str(),
                   outcome.error().Describe().c_str());
    result = static_cast<int>(outcome.error().httpStatus);
  }
  return result;
}

// Asks the sizer this upload really uses, so the limit agrees with the part sizes it will hand
// out.
uint64_t S3UploadFileHandler::GetMaxObjectSize() {
  return LargestObjectSize(*sizer_, CacheBytesOr(cacheBytes_), kS3GsPartLimit, kS3GsByteLimit);
}

// The same limit worked out from parameters alone, before any handler exists. It goes through
// MakeSizer, as the constructor does, so both apply the same bounds; a change to the bounds
// belongs there.
uint64_t S3UploadFileHandler::MaxObjectSizeFor(const Params& params) {
  return LargestObjectSize(MakeSizer(params), params.cacheBytes, kS3GsPartLimit, kS3GsByteLimit);
}

namespace {
constexpr int kReadAttempts = 10;
}  // namespace

std::unique_ptr<ObjectReader> S3UploadFileHandler::OpenObjectReader(const CLOUDURI& uri, uint64_t size) {
  if (!client_) return nullptr;
  std::string key = ObjectKey(uri);
  // Captures copies of the client, bucket and key instead of this, so the reader does not depend
  // on the handler that opened it. Each call fetches one inclusive range and returns the byte
  // count, or a negative value on failure.
  auto read = [client = client_, bucket = uri.bucket, key](void* buf, uint64_t length, uint64_t offset) -> int64_t {
    std::shared_ptr<s3::S3ProtocolClient> sdk = client->GetTransferSdkClient();
    if (!sdk) return -1;
    s3::GetObjectRequest request;
    request.bucket = bucket;
    request.key = key;
    request.range = s3::ByteRangeHeader(offset, offset + length - 1);
    request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
    using Outcome = s3::S3Outcome<s3::GetObjectResult>;
    // Used twice on the same reply: with a null target inside the retry loop, only to judge
    // whether the reply is acceptable, and with the caller's buffer once the loop is over. The
    // buffer is thus not touched by replies that are going to be retried.
    auto take = [length, offset](const Outcome& o, void* into) {
      if (!o.ok()) return RangedObjectReader::FailedReplyBytes(o.error().httpStatus);
      return RangedObjectReader::TakeReply(o.value().body, o.value().contentRange, into, length, offset);
    };
    Outcome outcome = RunS3Retry(
        "CloudUploadFileHandler::Merge::GetObject " + key, kReadAttempts,
        [&] { return sdk->GetObject(request, NamedRetryCallOptions(*client)); },
        [&take](const Outcome& o) { return take(o, nullptr) >= 0; });
    return take(outcome, buf);
  };
  return std::make_unique<RangedObjectReader>(key, size, std::move(read));
}

std::shared_ptr<CloudUploadFileHandler> S3UploadFileHandler::MakeRewriteWriter(const CLOUDURI& uri) {
  auto writer = std::make_shared<S3UploadFileHandler>(RewriteWriterParams(rules_, uri));
  // Set before the writer is handed out, so it already knows it runs on a pool worker when its
  // first user calls it.
  writer->RunsOnPoolWorker();
  return writer;
}

// Returns 0 or -1. S3 also answers success when the key does not exist, so 0 means the object is
// absent, not that something was deleted.
int S3UploadFileHandler::RemoveObject(const CLOUDURI& uri) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client_ ? client_->GetSdkClient() : nullptr;
  if (!sdk) return -1;
  return sdk->DeleteObject(uri.bucket, ObjectKey(uri), SingleCallOptions(*client_)).ok() ? 0 : -1;
}

// False without a client as well as when the credentials switch remote copies off.
bool S3UploadFileHandler::ServerCopyAllowed() { return client_ && !client_->credentials.no_remote_copy; }

// Aborts an upload identified only by its arguments, so no handler state is needed or changed.
// Unlike CleanRemoteChunks it sets no errno and reports through the return value, false also
// covering an unavailable client.
bool S3UploadFileHandler::AbortSession(const std::shared_ptr<S3Client>& client, const CLOUDURI& uri,
                                       const std::string& uploadId) {
  std::shared_ptr<s3::S3ProtocolClient> sdk = client ? client->GetSdkClient() : nullptr;
  if (!sdk) return false;
  s3::S3Outcome<s3::S3Done> outcome = sdk->AbortMultipartUpload(uri.bucket, ObjectKey(uri), uploadId,
                                                                NamedRetryCallOptions(*client));
  if (!outcome.ok())
    CloudLogPrintf(LOG_ERROR, "Failed to abort multipart upload: %s", outcome.error().Describe().c_str());
  return outcome.ok();
}
