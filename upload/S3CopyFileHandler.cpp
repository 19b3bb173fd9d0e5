// The copy handler's set-up (inspection, metadata merge, the multipart
// start), the one-request copies and the client-side copy. The multipart
// copy is in S3CopyMultipart.cpp.
#include "upload/S3CopyFileHandler.h"

#include <fcntl.h>

#include <cerrno>
#include <set>

#include "cloud/client/GetClient.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestHelpers.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/CloudLog.h"
#include "upload/CopyFileSystem.h"
#include "upload/S3ConditionalCopy.h"

namespace s3 = tavo::s3;

namespace {

constexpr int kHeadAttempts = 64;
constexpr int kFlatAttempts = 64;
constexpr size_t kClientCopyBuffer = 65536;
// Looked for inside the server's error message; FlatCopyObject stops retrying when it finds this
// text.
constexpr const char* kTooManySegments = "object has too many segments";

std::string KeyOf(const CLOUDURI& uri) { return CLOUDURI::ComposeObjectPath(uri); }

// The path a log line shows when no file system was given.
std::string PathOf(CopyFileSystem* fileSystem, const CLOUDURI& uri) {
  return fileSystem ? fileSystem->ObjectPath(uri) : uri.bucket + "/" + KeyOf(uri);
}

// The single-copy limit in force; only tests lower it.
std::atomic<uint64_t> singleCopyLimit{S3CopyFileHandler::kMaxSingleCopy};

// The refusal of a conditional write: the destination exists.
bool IsExistsRefusal(const s3::S3Error& error) { return error.httpStatus == 409 || error.httpStatus == 412; }

}  // namespace

// The limit is inclusive: an object of exactly that size still goes in one request.
bool S3CopyFileHandler::FitsOneCopy(uint64_t size) { return size <= singleCopyLimit.load(); }

// A limit of 0 restores kMaxSingleCopy.
void S3CopyFileHandler::SetSingleCopyLimitForTesting(uint64_t limit) {
  singleCopyLimit.store(limit == 0 ? kMaxSingleCopy : limit);
}

// Grows the part size until the object fits in kMaxParts parts. With F for kFirstPartSize the
// sizes tried are F, 2F, 3F, 4F, 8F, 16F and so on: steps of F up to 4F, doubling after that. Size
// 0 counts as 0 parts and keeps F.
uint64_t S3CopyFileHandler::PartSizeFor(uint64_t size) {
  uint64_t partSize = kFirstPartSize;
  // Rounds up, so a last partial part counts: 2F + 1 bytes at part size F are 3 parts. The capture
  // by reference makes each call see the enlarged partSize.
  auto parts = [&] { return (size + partSize - 1) / partSize; };
  while (parts() > kMaxParts) partSize = partSize < 4 * kFirstPartSize ? partSize + kFirstPartSize : partSize * 2;
  return partSize;
}

// Combines both sets, the caller's value winning for a shared key. Source entries are taken
// without a limit but count towards it; the caller's pairs follow in their order while the sum of
// key and value bytes stays below kMetadataLimit.
std::map<std::string, std::string> S3CopyFileHandler::MergeMetadata(const std::map<std::string, std::string>& source,
                                                                    const MetadataPairs& caller) {
  std::set<std::string> callerKeys;
  for (const auto& [key, value] : caller) callerKeys.insert(key);
  std::map<std::string, std::string> merged;
  size_t total = 0;
  for (const auto& [key, value] : source) {
    // Skipped here rather than overwritten later, so that the replaced value's bytes do not count
    // towards the limit.
    if (callerKeys.count(key)) continue;
    merged[key] = value;
    total += key.size() + value.size();
  }
  for (const auto& [key, value] : caller) {
    // The sum must stay strictly below the limit: with 10 bytes left, a pair of 9 bytes fits and
    // one of 10 does not. The first pair that does not fit ends the merge, even if a later one
    // would.
    if (total + key.size() + value.size() >= kMetadataLimit) {
      CloudLogPrintf(LOG_WARNING,
                     "Custom object metadata exeeds maximum allowed metadata size. Additional metadata will be "
                     "truncated");
      break;
    }
    total += key.size() + value.size();
    merged[key] = value;
  }
  return merged;
}

// Does the preparatory requests already during construction: the HEAD of the source and, for a
// large object, the start of the multipart upload. A constructor has no result, so a failure is
// left in failed_ and errorCode_.
S3CopyFileHandler::S3CopyFileHandler(CopyFileSystem* fileSystem, std::shared_ptr<S3Client> client, CLOUDURI source,
                                     CLOUDURI destination, uint64_t size, uint32_t objectFlags,
                                     const MetadataPairs& metadata, bool /*unusedFlag*/, bool noReplace,
                                     bool singleRequest, bool missingSourceIsFinal)
    : sourceUri_(std::move(source)),
      destUri_(std::move(destination)),
      size_(size),
      objectFlags_(objectFlags),
      fileSystem_(fileSystem),
      noReplace_(noReplace) {
  if (!client) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler] S3 client unavailable");
    Fail(EACCES);
    return;
  }
  // Taken before the early return below, so they are set for a copy through the process too.
  billing_ = client->billing;
  serverType_ = client->credentials.server_type;
  // Copied through the process at Start: nothing to inspect.
  if (client->credentials.no_remote_copy) return;
  Inspect(client, metadata, singleRequest, missingSourceIsFinal);
}

void S3CopyFileHandler::Fail(int code) {
  failed_.store(true);
  errorCode_ = code;
}

// Settles everything Start relies on. The order matters: the HEAD supplies the metadata and, for a
// copy onto itself, the size; the part size and the choice between one request and multipart
// follow from that size; the multipart start sends the merged metadata.
void S3CopyFileHandler::Inspect(const std::shared_ptr<S3Client>& client, const MetadataPairs& metadata,
                                bool singleRequest, bool missingSourceIsFinal) {
  std::string sourcePath = PathOf(fileSystem_, sourceUri_);
  std::string destPath = PathOf(fileSystem_, destUri_);

  std::shared_ptr<s3::S3ProtocolClient> sdk = client->GetSdkClient();
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler] S3 client unavailable");
    Fail(EACCES);
    return;
  }
  s3::HeadObjectRequest request;
  request.bucket = sourceUri_.bucket;
  request.key = KeyOf(sourceUri_);
  // S3 answers a HEAD of an object encrypted with a customer-provided key only when the request
  // carries that key.
  request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
  // The predicate decides which answers end the retries. A 404 does so only with
  // missingSourceIsFinal; otherwise it is asked again like other errors, within kHeadAttempts.
  s3::S3Outcome<s3::ObjectInfo> head = RunS3Retry(
      "S3CopyFileHandler::S3CopyFileHandler::HeadObject", kHeadAttempts,
      [&] { return sdk->HeadObject(request, NamedRetryCallOptions(*client)); },
      [missingSourceIsFinal](const s3::S3Outcome<s3::ObjectInfo>& o) {
        return o.ok() || (missingSourceIsFinal && o.error().httpStatus == 404);
      },
      false);
  if (!head.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to detect file %s %s", sourcePath.c_str(), head.error().Describe().c_str());
    // Every failed HEAD is reported as ENOENT; this flag tells a source that is really absent from
    // one that could not be inspected.
    sourceMissing_ = head.error().httpStatus == 404;
    Fail(ENOENT);
    return;
  }
  sourceHead_ = std::move(head.value());
  // Merged into sourceHead_ itself, because DestinationOptions reads the metadata from there for
  // each kind of request.
  if (!metadata.empty()) sourceHead_.metadata = MergeMetadata(sourceHead_.metadata, metadata);
  // A copy onto itself only changes the object's metadata, so it covers
  // the object the server holds: the caller's size may predate another
  // process's write, and copying by it would cut those bytes off.
  if (sourceUri_ == destUri_) size_ = sourceHead_.contentLength;
  // Computed only after the size has been corrected above, as both the part size and the choice of
  // route depend on it.
  partSize_ = PartSizeFor(size_);
  uint64_t parts = (size_ + partSize_ - 1) / partSize_;
  CloudLogPrintf(LOG_DEBUG, "S3 remote copy file %s to %s, filesize:%lu parts:%d part size:%lld",
                 sourcePath.c_str(), destPath.c_str(), static_cast<unsigned long>(size_), static_cast<int>(parts),
                 static_cast<long long>(partSize_ >> 20));

  // A no-replace copy is one CopyObject too: the server refuses an existing
  // destination where it honours the condition, and the destination is
  // checked first where it does not (Start).
  flatCopy_ = FitsOneCopy(size_) || size_ == 0 || (serverType_ == Credentials::kCorvex && singleRequest);
  // The upload is opened here, not in Start, so uploadId_ is already in place when the parts are
  // copied.
  if (!flatCopy_) StartMultipart(client);
}

// Opens the multipart upload at the destination. The source's client is reused when both objects
// share a bucket; another bucket gets a client looked up by its own URI. Either failure leaves the
// marker "__null__" in uploadId_ and sets the error through Fail.
void S3CopyFileHandler::StartMultipart(const std::shared_ptr<S3Client>& sourceClient) {
  std::string destPath = PathOf(fileSystem_, destUri_);
  std::shared_ptr<S3Client> destClient =
      destUri_.bucket == sourceUri_.bucket
          ? sourceClient
          : GetClient<S3Client>(S3ClientManager::Inst(), CLOUDURI::ToUri(destUri_), true);
  std::shared_ptr<s3::S3ProtocolClient> sdk = destClient ? destClient->GetSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler] S3 client unavailable for destination");
    uploadId_ = "__null__";
    Fail(EACCES);
    return;
  }
  s3::CreateMultipartUploadRequest request;
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  // In S3 an object's headers and metadata are given when its multipart upload is created; the
  // part copies bring only bytes. What is left out here would be missing from the finished object.
  request.options = DestinationOptions();
  // Sent once under the client's own strategy: a lost create costs nothing.
  s3::S3Outcome<s3::CreateMultipartUploadResult> outcome =
      sdk->CreateMultipartUpload(request, SingleCallOptions(*destClient));
  if (!outcome.ok()) {
    CloudLogPrintf(LOG_ERROR, "Failed to initiate multipart copy for %s: %s", destPath.c_str(),
                   outcome.error().Describe().c_str());
    uploadId_ = "__null__";
    Fail(EIO);
    return;
  }
  uploadId_ = outcome.value().uploadId;
}

// Builds the attributes of the new object for the multipart start, the flat copy and the empty
// PUT. It starts from the process's options and puts the source's content headers and metadata
// over them, since none of these requests takes them over from the source by itself.
s3::WriteOptions S3CopyFileHandler::DestinationOptions() const {
  s3::WriteOptions options = ToWriteOptions(S3ClientManager::ParseS3Options());
  options.cacheControl = sourceHead_.cacheControl;
  options.contentDisposition = sourceHead_.contentDisposition;
  options.contentEncoding = sourceHead_.contentEncoding;
  options.contentLanguage = sourceHead_.contentLanguage;
  options.contentType = sourceHead_.contentType;
  options.websiteRedirectLocation = sourceHead_.websiteRedirectLocation;
  // The process's storage class, when it names one, wins over the source's.
  if (options.storageClass.empty()) options.storageClass = sourceHead_.storageClass;
  options.metadata = sourceHead_.metadata;
  return options;
}

// Chooses the route prepared by the constructor. It does not test failed_, so a caller has to look
// at that first. The one-request routes answer 0 for a finished copy, EEXIST for a refused
// no-replace copy and another non-zero value for other failures.
int S3CopyFileHandler::Start(const std::shared_ptr<S3Client>& destinationClient) {
  // Tested before flatCopy_, which is decided in Inspect; the constructor skips Inspect when the
  // source's client has this setting.
  if (destinationClient && destinationClient->credentials.no_remote_copy) {
    CloudLogPrintf(LOG_TRACE, "Using client-side copy since no-remote-copy is defined");
    return ClientSideCopy();
  }
  if (flatCopy_ && size_ != 0) return FlatCopyObject(destinationClient);
  if (flatCopy_) return CopyEmptyObject(destinationClient);
  return MultipartCopy(destinationClient);
}

// Tells whether the copy request itself can carry the no-replace condition. kCorvex is taken to
// enforce it without a probe. Elsewhere only kHonoured counts: kIgnored and kUnknown both send the
// caller to RefuseExistingDestination. The first call for a bucket may cost the probe's requests.
bool S3CopyFileHandler::ServerRefusesExisting(const std::shared_ptr<S3Client>& client) const {
  return serverType_ == Credentials::kCorvex ||
         ConditionalCopySupport(*client, destUri_.bucket) == ConditionalCopy::kHonoured;
}

// Looks for the destination where the copy cannot carry the condition. It answers 0 when the key
// is free, EEXIST when it is taken and -1 when the server gave no clear answer.
int S3CopyFileHandler::RefuseExistingDestination(const std::shared_ptr<S3Client>& client,
                                                 const std::shared_ptr<s3::S3ProtocolClient>& sdk) {
  s3::HeadObjectRequest request;
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  using Outcome = s3::S3Outcome<s3::ObjectInfo>;
  // Here a 404 is the answer hoped for, so it ends the retries just as a success does.
  Outcome head = RunS3Retry(
      "S3CopyFileHandler::Start::HeadObject", kHeadAttempts,
      [&] { return sdk->HeadObject(request, NamedRetryCallOptions(*client)); },
      [](const Outcome& o) { return o.ok() || o.error().httpStatus == 404; });
  if (!head.ok() && head.error().httpStatus == 404) return 0;
  if (head.ok()) {
    CloudLogPrintf(LOG_DEBUG, "Copy: %s to %s, RENAME_NOREPLACE is specified and object already exists",
                   KeyOf(sourceUri_).c_str(), request.key.c_str());
    // Set after the log call, so that nothing done while logging can change the errno the caller
    // sees.
    errno = EEXIST;
    return EEXIST;
  }
  // Whether the destination exists is not known: it is not overwritten.
  CloudLogPrintf(LOG_ERROR, "Failed to check the copy destination %s: %s", request.key.c_str(),
                 head.error().Describe().c_str());
  errorCode_ = S3Errno(head.error());
  return -1;
}

// Copies the object inside the server with one CopyObject; no object bytes pass through the
// process.
int S3CopyFileHandler::FlatCopyObject(const std::shared_ptr<S3Client>& client) {
  CloudLogPrintf(LOG_TRACE, "S3 remote flat copy");
  std::shared_ptr<s3::S3ProtocolClient> sdk = client ? client->GetTransferSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler::Start] S3 client unavailable for flat copy");
    errorCode_ = EACCES;
    return -1;
  }
  S3RequestOptions process = S3ClientManager::ParseS3Options();
  s3::CopyObjectRequest request;
  request.sourceBucket = sourceUri_.bucket;  // the protocol layer encodes the copy source
  request.sourceKey = KeyOf(sourceUri_);
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  // With Replace, S3 takes the metadata from the request and not from the source, which is how the
  // caller's changes get in. The source's own values survive only because DestinationOptions
  // repeats them.
  request.directive = s3::MetadataDirective::Replace;
  request.options = DestinationOptions();
  // Needed for the server to decrypt a source stored under a customer-provided key; sent only when
  // the process names a read algorithm.
  if (!process.readKeyAlgorithm.empty()) request.sourceCustomerKey = ReadCustomerKey(process);
  // The order of the operands keeps the probe away from ordinary copies: ServerRefusesExisting is
  // asked only for a no-replace copy.
  request.ifNoneMatchStar = noReplace_ && ServerRefusesExisting(client);
  if (noReplace_ && !request.ifNoneMatchStar) {
    // Both non-zero answers end the copy before anything is written: EEXIST for a taken key, -1
    // for an unknown state.
    if (int refused = RefuseExistingDestination(client, sdk); refused != 0) return refused;
  }
  std::string copySource = request.sourceBucket + "/" + request.sourceKey;

  using Outcome = s3::S3Outcome<s3::CopyResult>;
  // The retries end on success, on a refusal because the destination exists, or on the
  // too-many-segments message. Any other error, a 503 for example, is logged and tried again
  // within kFlatAttempts.
  Outcome outcome = RunS3Retry(
      "S3CopyFileHandler::S3CopyFileHandler::Start::CopyObject", kFlatAttempts,
      [&] { return sdk->CopyObject(request, NamedRetryCallOptions(*client)); },
      [&](const Outcome& o) {
        if (o.ok()) return true;
        // A refused no-replace copy is an answer: trying again cannot change it.
        bool final = IsExistsRefusal(o.error()) || o.error().message.find(kTooManySegments) != std::string::npos;
        CloudLogPrintf(LOG_WARNING, final ? "Failed to flat copy: %s to %s: %s" : "Failed to flat copy: %s to %s: %s [Retrying]",
                       copySource.c_str(), request.key.c_str(), o.error().Describe().c_str());
        return final;
      },
      false);
  if (outcome.ok()) {
    CloudLogPrintf(LOG_TRACE, "Finished S3 remote flat copy");
    return 0;
  }
  if (IsExistsRefusal(outcome.error())) {
    CloudLogPrintf(LOG_DEBUG, "Failed to flat copy %s to %s: destination already exists", copySource.c_str(),
                   request.key.c_str());
    errno = EEXIST;
    return EEXIST;
  }
  CloudLogPrintf(LOG_ERROR, "Failed to flat copy %s to %s: %s", copySource.c_str(), request.key.c_str(),
                 outcome.error().Describe().c_str());
  return -1;
}

// Creates the empty destination with a PUT that has no body, so the source is not read again; its
// headers and metadata come from the HEAD made in Inspect.
int S3CopyFileHandler::CopyEmptyObject(const std::shared_ptr<S3Client>& client) {
  CloudLogPrintf(LOG_TRACE, "S3 remote flat copy zero-size file");
  std::shared_ptr<s3::S3ProtocolClient> sdk = client ? client->GetTransferSdkClient() : nullptr;
  if (!sdk) {
    CloudLogPrintf(LOG_TRACE, "[S3CopyFileHandler::Start] S3 client unavailable for zero-size copy");
    errorCode_ = EACCES;
    return -1;
  }
  s3::PutObjectRequest request;
  request.bucket = destUri_.bucket;
  request.key = KeyOf(destUri_);
  request.options = DestinationOptions();
  // Sent without asking ServerRefusesExisting: the probe is about conditions on CopyObject, and
  // this is a PutObject.
  request.ifNoneMatchStar = noReplace_;
  std::string sourceKey = KeyOf(sourceUri_);

  using Outcome = s3::S3Outcome<s3::PutObjectResult>;
  Outcome outcome = RunS3Retry(
      "S3CopyFileHandler::S3CopyFileHandler::Start::PutObject", kFlatAttempts,
      [&] { return sdk->PutObject(request, NamedRetryCallOptions(*client)); },
      [&](const Outcome& o) {
        if (o.ok()) return true;
        CloudLogPrintf(LOG_WARNING, "Failed to flat copy zero-size object: %s to %s: %s [Retrying]",
                       sourceKey.c_str(), request.key.c_str(), o.error().Describe().c_str());
        // Only the refusal ends the retries early, since the existing key would refuse each
        // further attempt too.
        return IsExistsRefusal(o.error());
      },
      false);
  if (outcome.ok()) {
    CloudLogPrintf(LOG_TRACE, "Finished S3 remote flat copy");
    return 0;
  }
  if (IsExistsRefusal(outcome.error())) {
    CloudLogPrintf(LOG_DEBUG, "Failed to flat copy zero-size object %s to %s: destination already exists",
                   sourceKey.c_str(), request.key.c_str());
    errno = EEXIST;
    return EEXIST;
  }
  CloudLogPrintf(LOG_ERROR, "Failed to flat copy zero-size object %s to %s: %s", sourceKey.c_str(),
                 request.key.c_str(), outcome.error().Describe().c_str());
  errno = EINVAL;
  return EINVAL;
}

// Copies by reading the source and writing the destination through the file system, for servers
// that are not to copy by themselves. It moves size_ bytes, which is the caller's figure when
// Inspect was skipped.
int S3CopyFileHandler::ClientSideCopy() {
  if (!fileSystem_) {
    errorCode_ = EINVAL;
    return -1;
  }
  std::string sourcePath = fileSystem_->ObjectPath(sourceUri_);
  std::string destPath = fileSystem_->ObjectPath(destUri_);
  // A path ending in a slash names a directory: there are no bytes to move, so the destination
  // directory is made and that call's result is the answer.
  if (!sourcePath.empty() && sourcePath.back() == '/') return fileSystem_->MakeDirectory(destPath, 0);
  // Checked before the destination is opened, because that open asks for truncation.
  if (noReplace_ && fileSystem_->Exists(destPath)) {
    CloudLogPrintf(LOG_DEBUG, "Client-side copy: %s to %s, RENAME_NOREPLACE is specified and object already exists",
                   sourcePath.c_str(), destPath.c_str());
    errno = EEXIST;
    return EEXIST;
  }
  // The source is opened first, so a source that cannot be opened leaves the destination
  // untouched.
  std::unique_ptr<CopyStream> in = fileSystem_->OpenForCopy(sourcePath, O_RDONLY, 0);
  if (!in) {
    CloudLogPrintf(LOG_ERROR, "Failed to open file %s", sourcePath.c_str());
    errorCode_ = ENOENT;
    return -1;
  }
  // O_SYNC: the close waits for the upload and reports whether it landed.
  std::unique_ptr<CopyStream> out = fileSystem_->OpenForCopy(destPath, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC, 3);
  if (!out) {
    CloudLogPrintf(LOG_ERROR, "Failed to open file for writing %s", destPath.c_str());
    (void)in->Close();  // the read side has nothing to report
    errorCode_ = EINVAL;
    return -1;
  }
  std::vector<char> buffer(kClientCopyBuffer);
  bool copied = true;
  // Counts down by what was really read, so short reads only add rounds. With full reads, 150000
  // bytes go as 65536, 65536 and 18928.
  for (uint64_t remaining = size_; remaining > 0 && copied;) {
    size_t want = remaining < kClientCopyBuffer ? static_cast<size_t>(remaining) : kClientCopyBuffer;
    int64_t got = in->Read(buffer.data(), want);
    // A read of 0 bytes while some remain means the source is shorter than size_ and fails the
    // copy, as do a read error and a short write.
    copied = got > 0 && out->Write(buffer.data(), static_cast<size_t>(got)) == got;
    if (copied) remaining -= static_cast<uint64_t>(got);
  }
  (void)in->Close();  // the read side has nothing to report
  // A failed copy must not replace what the destination held: its upload
  // is dropped, never published.
  if (!copied) out->AbandonUpload();
  // Closed after an abandoned upload as well. For a complete copy this result decides success, as
  // it tells whether the upload landed.
  bool closed = out->Close() == 0;
  if (!copied || !closed) {
    CloudLogPrintf(LOG_ERROR, "Failed to copy %s to %s through the process", sourcePath.c_str(), destPath.c_str());
    errorCode_ = EINVAL;
    return -1;
  }
  return 0;
}
