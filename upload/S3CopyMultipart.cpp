// The multipart copy: parts copied on the server by UploadPartCopy on the
// pool "s3_rmt_cp", then the listed parts completed. A copy that fails or
// is refused after its upload started aborts the upload, so nothing is
// left open on the server.
#include <cerrno>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"
#include "common/ThreadPool.h"
#include "upload/S3CopyFileHandler.h"

namespace s3 = tavo::s3;

namespace {

constexpr int kPartAttempts = 10;
constexpr int kCompleteAttempts = 64;

std::string KeyOf(const CLOUDURI& uri) { return CLOUDURI::ComposeObjectPath(uri); }

}  // namespace

void S3CopyFileHandler::CopyPartWorker(std::shared_ptr<s3::S3ProtocolClient> sdk, CLOUDURI source,
                                       CLOUDURI destination, std::string uploadId, uint64_t first, uint64_t end,
                                       int index) {
  S3RequestOptions process = S3ClientManager::ParseS3Options();
  s3::UploadPartCopyRequest request;
  request.sourceBucket = source.bucket;  // the protocol layer encodes the copy source
  request.sourceKey = KeyOf(source);
  request.bucket = destination.bucket;
  request.key = KeyOf(destination);
  request.uploadId = std::move(uploadId);
  request.partNumber = index + 1;
  request.sourceRange = s3::ByteRangeHeader(first, end - 1);
  request.customerKey = WriteCustomerKey(process);
  if (!process.readKeyAlgorithm.empty()) request.sourceCustomerKey = ReadCustomerKey(process);
  s3::CallOptions call = RetryHelperCallOptions();
  call.requestPayer = billing_ == "requester";

  CloudLogPrintf(LOG_TRACE, "Starting UploadPartCopy: %s %d", request.key.c_str(), index);
  RetryHelper policy("S3CopyFileHandler::CopyPartWorker::UploadPartCopy",
                     serverType_ == Credentials::kCorvex ? 1 : kPartAttempts, kS3RetryInitialDelayMs,
                     kS3RetryMaxDelayMs);
  s3::S3Outcome<s3::CopyResult> outcome = sdk->UploadPartCopy(request, call);
  while (!outcome.ok() && outcome.error().retryable) {
    CloudLogPrintf(LOG_WARNING, "Failed to copy part: %s retrying", outcome.error().Describe().c_str());
    // A throttled part waits what the server asks (bounded) without using
    // up one of its attempts.
    int64_t serverWait = RetryAfterDelayMs(outcome.error());
    bool again = serverWait != -1 ? policy.WaitAsServerAsks(serverWait) : policy.NextAttempt();
    if (!again) break;
    outcome = sdk->UploadPartCopy(request, call);
  }
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to copy part: %s", outcome.error().Describe().c_str());
    failed_.exchange(true);
  }
  CloudLogPrintf(LOG_TRACE, "Completed UploadPartCopy: %s %d", request.key.c_str(), index);
}

int S3CopyFileHandler::MultipartCopy(const std::shared_ptr<S3Client>& client) {
  if (uploadId_.empty() || uploadId_ == "__null__") {
    CloudLogPrintf(LOG_ERROR, "Failed to start Multipart Upload: Invalid Upload ID");
    errorCode_ = EINVAL;
    return -1;
  }
  std::shared_ptr<s3::S3ProtocolClient> sdk = client ? client->GetTransferSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler::Start] S3 client unavailable for multi copy");
    errorCode_ = EACCES;
    return -1;
  }
  // The completion carries the guard; a server that ignores it on copies
  // gets the destination checked first.
  if (noReplace_ && !ServerRefusesExisting(client)) {
    if (int refused = RefuseExistingDestination(client, sdk); refused != 0) {
      AbortUpload(client, sdk);
      return refused;
    }
  }
  CloudLogPrintf(LOG_TRACE, "S3 remote multi copy");
  {
    ThreadPool pool("s3_rmt_cp", kMaxPartWorkers, 1);
    uint64_t remaining = size_;
    for (uint16_t i = 0; remaining > 0 && !failed_.load(); ++i) {
      uint64_t first = uint64_t{i} * partSize_;
      uint64_t length = remaining < partSize_ ? remaining : partSize_;
      // The future is dropped: a part reports through failed_.
      (void)pool.enqueueWithStartTime(ThreadPool::TimePoint{}, [this, sdk, first, length, i] {
        CopyPartWorker(sdk, sourceUri_, destUri_, uploadId_, first, first + length, i);
      });
      remaining -= length;
    }
  }  // the pool's end waits for every queued part
  if (failed_.load()) {
    AbortUpload(client, sdk);
    errorCode_ = EINVAL;
    return -1;
  }
  return CompleteMultipart(client, sdk);
}

int S3CopyFileHandler::CompleteMultipart(const std::shared_ptr<S3Client>& client,
                                         const std::shared_ptr<s3::S3ProtocolClient>& sdk) {
  s3::CompleteMultipartUploadRequest request;
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  request.uploadId = uploadId_;
  request.ifNoneMatchStar = noReplace_;
  s3::ListPartsRequest list;
  list.bucket = request.bucket;
  list.key = request.key;
  list.uploadId = uploadId_;
  for (;;) {
    s3::S3Outcome<s3::ListPartsResult> page = sdk->ListParts(list, SingleCallOptions(*client));
    if (!page.ok()) {
      CloudLogPrintf(LOG_ERROR, "Failed to list parts: %s", page.error().Describe().c_str());
      errorCode_ = EINVAL;
      return -1;
    }
    for (const s3::PartInfo& part : page.value().parts) request.parts.push_back({part.partNumber, part.etag});
    int next = page.value().nextPartNumberMarker;
    // A marker that does not move on would list the same page for ever.
    if (!page.value().isTruncated || next < 0 || next <= list.partNumberMarker) break;
    list.partNumberMarker = next;
  }

  using Outcome = s3::S3Outcome<s3::CompleteMultipartUploadResult>;
  int attempts = 0;
  bool completedEarlier = false;
  Outcome outcome = RunS3Retry(
      "S3UploadFileHandler::FinalizeUpload::CompleteMultipartUpload", kCompleteAttempts,
      [&] {
        ++attempts;
        return sdk->CompleteMultipartUpload(request, NamedRetryCallOptions(*client));
      },
      [&](const Outcome& o) {
        if (o.ok()) return true;
        CloudLogPrintf(LOG_TRACE, "Error: %s ** %s code:%d", o.error().message.c_str(), o.error().code.c_str(),
                       static_cast<int>(o.error().httpStatus));
        if (o.error().httpStatus == 409 || o.error().httpStatus == 412) return true;
        // NoSuchUpload after a retry: an earlier attempt may have completed
        // the upload and lost its reply; only the object tells. On a first
        // attempt it means the upload is gone.
        if (o.error().code == "NoSuchUpload") {
          completedEarlier = attempts > 1 && DestinationHasSize(client, sdk);
          return true;
        }
        return false;
      },
      false);
  std::string sourceKey = KeyOf(sourceUri_);
  if (outcome.ok() || completedEarlier) {
    CloudLogPrintf(LOG_TRACE, "S3 finished remote multi copy");
    return 0;
  }
  // Refused or failed: the parts must not stay stored on the server.
  AbortUpload(client, sdk);
  if (outcome.error().httpStatus == 409 || outcome.error().httpStatus == 412) {
    CloudLogPrintf(LOG_DEBUG, "Multipart Copy: %s to %s, RENAME_NOREPLACE is specified and object already exists",
                   sourceKey.c_str(), request.key.c_str());
    return EEXIST;
  }
  CloudLogPrintf(LOG_ERROR, "Failed to Multipart Copy: %s", outcome.error().Describe().c_str());
  return EINVAL;
}

void S3CopyFileHandler::AbortUpload(const std::shared_ptr<S3Client>& client,
                                    const std::shared_ptr<s3::S3ProtocolClient>& sdk) {
  s3::S3Outcome<s3::S3Done> outcome =
      sdk->AbortMultipartUpload(destUri_.bucket, KeyOf(destUri_), uploadId_, SingleCallOptions(*client));
  if (!outcome.ok()) CloudLogPrintf(LOG_ERROR, "Failed to abort Multipart Upload: %s", outcome.error().Describe().c_str());
}

bool S3CopyFileHandler::DestinationHasSize(const std::shared_ptr<S3Client>& client,
                                           const std::shared_ptr<s3::S3ProtocolClient>& sdk) {
  s3::HeadObjectRequest request;
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  request.customerKey = WriteCustomerKey(S3ClientManager::ParseS3Options());
  s3::S3Outcome<s3::ObjectInfo> head = sdk->HeadObject(request, SingleCallOptions(*client));
  return head.ok() && head.value().contentLength == size_;
}
