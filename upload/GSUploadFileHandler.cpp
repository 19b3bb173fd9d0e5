/*
 * Builds the GCS requests that concrete upload handlers share and sets the state they start from.
 * The constructor derives the part sizer, the first part size and the upload id from Params, and
 * keeps a copy of those Params from which writers for a rewrite are later made. Reads go through a
 * lambda handed to a RangedObjectReader, which retries by its own named policy, while InsertOnce
 * sends a single request and leaves any repeat to its caller. A missing client ends in a local
 * error, a null reader or -1, not in a request.
 */
#include "upload/GSUploadFileHandler.h"

#include <cstring>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/client/GSEncryption.h"
#include "cloud/gs/client/GSOps.h"
#include "common/CloudLog.h"
#include "common/RetryExponential.h"
#include "metadata/SpPathKeys.h"
#include "upload/ObjectSizeLimit.h"
#include "upload/RangedObjectReader.h"

namespace gs = tavo::gs;

namespace {

constexpr int kReadAttempts = 10;
constexpr int kReadFirstDelayMs = 100;
constexpr int kReadMaxDelayMs = 1000;

// Works on a copy of the bounds, so whatever cloud limits the caller left in params are
// overwritten. Without a client the sizer falls back to default Credentials.
UploadChunkSizer MakeSizer(const GSUploadFileHandler::Params& params) {
  UploadChunkSizer::Bounds bounds = params.bounds;
  bounds.cloudMinMiB = 1;
  bounds.cloudMaxMiB = 2000;
  Credentials settings = params.client ? params.client->credentials : Credentials{};
  return UploadChunkSizer(settings, bounds, params.doublingParts, params.cacheBytes);
}

}  // namespace

GSUploadFileHandler::GSUploadFileHandler(Params params)
    : CloudUploadFileHandler(params.metadataEntry, params.openKind, params.uri, params.target),
      client_(params.client),
      rules_(params) {
  // Only the copy loses the entry: the base class already received it from params. RecordETag
  // skips a null entry.
  rules_.metadataEntry = nullptr;
  keepContent_ = params.keepContent;
  waitInClose_ = params.waitInClose;
  // Without keepContent the file starts at 0, whatever initialSize says.
  fileEnd_ = fileSize_ = params.keepContent ? params.initialSize : 0;
  sizer_ = std::make_unique<UploadChunkSizer>(MakeSizer(params));
  // Needs sizer_ from the line above.
  partSize_ = sizer_->StartSize();
  // Chosen locally, so the parallel handler can answer OpenMultipart without a request.
  uploadId_ = gs::RandomObjectName();
}

uint64_t GSUploadFileHandler::GetMaxObjectSize() {
  return LargestObjectSize(*sizer_, CacheBytesOr(rules_.cacheBytes), kS3GsPartLimit, kS3GsByteLimit);
}

uint64_t GSUploadFileHandler::MaxObjectSizeFor(const Params& params) {
  return LargestObjectSize(MakeSizer(params), params.cacheBytes, kS3GsPartLimit, kS3GsByteLimit);
}

std::string GSUploadFileHandler::DestinationKey() const { return GSObjectName(uri_); }

// Dereferences client_ unchecked: call it only once the client is known to exist, as InsertOnce
// does.
gs::CallOptions GSUploadFileHandler::NamedRetryOptions() const { return client_->Options(true); }

gs::GsOutcome<gs::ObjectMetadata> GSUploadFileHandler::InsertOnce(const std::string& name, const char* data,
                                                                 uint64_t length) {
  std::shared_ptr<gs::GsProtocolClient> storage = client_ ? client_->GetStorageClient() : nullptr;
  if (!storage) return gs::LocalError(gs::GsCode::PermissionDenied, "no GCS client for the bucket");
  GSWriteOptions encryption = GSWriteEncryptionOption();
  gs::InsertObjectRequest request;
  request.bucket = uri_.bucket;
  request.name = name;
  request.body = std::make_shared<tavo::http::BufferBody>(data, length);
  request.key = encryption.key;
  request.kmsKeyName = encryption.kmsKeyName;
  return storage->InsertObject(request, NamedRetryOptions());
}

void GSUploadFileHandler::RecordETag(const gs::ObjectMetadata& object) {
  if (metadataEntry_) (void)metadataEntry_->UpdateETag(object.etag);
}

// A second call finds no delta file and does nothing.
void GSUploadFileHandler::DiscardDelta() {
  std::lock_guard<std::recursive_mutex> guard(writeMutex_);
  if (!deltaFile_) return;
  deltaFile_->Remove();
  deltaFile_.reset();
}

std::unique_ptr<ObjectReader> GSUploadFileHandler::OpenObjectReader(const CLOUDURI& uri, uint64_t size) {
  if (!client_ || !client_->GetStorageClient()) return nullptr;
  std::string name = GSObjectName(uri);
  // Holds its own client reference and copies of the names, so reads need nothing from this
  // handler. A read of 100 bytes at 4096 asks for begin 4096, end 4196.
  auto read = [client = client_, bucket = uri.bucket, name](void* buf, uint64_t length, uint64_t offset) -> int64_t {
    gs::ReadObjectRequest request;
    request.bucket = bucket;
    request.name = name;
    request.begin = offset;
    request.end = offset + length;
    request.key = GSReadEncryptionOption();
    using Outcome = gs::GsOutcome<gs::ReadObjectResult>;
    RetryHelper policy("CloudUploadFileHandler::Merge::ReadObject " + name, kReadAttempts, kReadFirstDelayMs,
                       kReadMaxDelayMs);
    // With a null into, the reply is only judged; the retry test uses it that way on each attempt.
    auto take = [length, offset](const Outcome& o, void* into) {
      static const std::string kNone;
      if (!o.ok()) return RangedObjectReader::FailedReplyBytes(o.error().httpStatus);
      auto range = o.value().headers.find("content-range");
      const std::string& contentRange = range == o.value().headers.end() ? kNone : range->second;
      return RangedObjectReader::TakeReply(o.value().body, contentRange, into, length, offset);
    };
    // A body cut short (a reset mid-reply) is a failure to retry, not a result.
    Outcome outcome = policy.RetryUntil(
        [&]() -> Outcome { return client->GetStorageClient()->ReadObject(request, client->Options(true)); },
        [&take](const Outcome& o) { return take(o, nullptr) >= 0 || (!o.ok() && !o.error().retryable); });
    // The bytes reach buf only here, from the outcome the retries settled on.
    return take(outcome, buf);
  };
  return std::make_unique<RangedObjectReader>(name, size, std::move(read));
}

std::shared_ptr<CloudUploadFileHandler> GSUploadFileHandler::MakeRewriteWriter(const CLOUDURI& uri) {
  std::shared_ptr<GSUploadFileHandler> writer = MakeSameKind(RewriteWriterParams(rules_, uri));
  writer->RunsOnPoolWorker();
  return writer;
}

int GSUploadFileHandler::RemoveObject(const CLOUDURI& uri) {
  if (!client_) return -1;
  // Any result other than kRemoved counts as failure.
  return GSOps::Rm(*client_, uri, 0) == GSOps::kRemoved ? 0 : -1;
}
