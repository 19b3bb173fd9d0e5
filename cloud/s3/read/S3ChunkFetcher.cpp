#include "cloud/s3/read/S3ChunkFetcher.h"

#include <cerrno>
#include <memory>
#include <string>

#include "cloud/s3/client/S3ClientManager.h"
#include "cloud/s3/client/S3RequestOptions.h"
#include "common/CloudLog.h"
#include "libc/RealFunctions.h"

namespace QKDOWNSTREAM {

namespace {

// The object now has another version than the one this open reads: said
// once per open on standard error, with the version asked for and, when a
// head request tells, the one there now.
RangedReply ChangedReply(const RemoteObjectInfo& info, const std::string& pinned, std::string now,
                         tavo::s3::S3ProtocolClient& sdk) {
  if (info.version->FirstChangeReport()) {
    if (now.empty()) {
      tavo::s3::HeadObjectRequest head;
      head.bucket = info.Bucket();
      head.key = info.ObjectKey();
      head.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
      auto current = sdk.HeadObject(head, RetryHelperCallOptions());
      now = current.ok() ? current.value().etag : "unknown";
    }
    real_fprintf(stderr, "tavo: %s changed while it was read (ETag %s, now %s)\n", info.GetName().c_str(),
                 pinned.c_str(), now.c_str());
  }
  RangedReply reply;
  reply.changed = true;
  reply.message = "the object changed while it was read (ETag " + pinned + ", now " + now + ")";
  return reply;
}

RangedReply ReplyOf(const tavo::s3::S3Outcome<tavo::s3::GetObjectResult>& outcome) {
  RangedReply reply;
  if (outcome.ok()) {
    reply.ok = true;
    reply.contentLength = outcome.value().info.contentLength;
    return reply;
  }
  const tavo::s3::S3Error& error = outcome.error();
  reply.retryable = error.retryable;
  reply.cancelled = error.kind == tavo::s3::S3ErrorKind::Cancelled;
  reply.message = error.Describe();
  return reply;
}

// The ETag a reply's headers carry; "" without one.
std::string ReplyETag(const tavo::http::HeaderMap& headers) {
  auto it = headers.find("etag");
  return it == headers.end() ? std::string() : it->second;
}

// The chunk's sink behind a check of the reply's version. A chunk hands
// its bytes to readers while they arrive, and what a reader is given is
// stored in the disk cache only under the open's pinned version: so the
// reply's headers pin it before the first byte reaches the chunk. A reply
// of another version stops there, before any of its bytes is handed out.
class VersionPinningSink final : public tavo::http::ResponseSink {
 public:
  VersionPinningSink(std::unique_ptr<tavo::http::ResponseSink> chunkSink, std::shared_ptr<ObjectVersionPin> version)
      : chunkSink_(std::move(chunkSink)), version_(std::move(version)) {}

  bool Begin(const tavo::http::HeaderMap& headers) override {
    const std::string etag = ReplyETag(headers);
    if (!etag.empty()) {
      version_->PinIfUnset(etag);
      if (version_->ETag() != etag) return false;
    }
    return chunkSink_->Begin(headers);
  }
  bool Write(const char* data, size_t len) override { return chunkSink_->Write(data, len); }

 private:
  std::unique_ptr<tavo::http::ResponseSink> chunkSink_;
  std::shared_ptr<ObjectVersionPin> version_;
};

// One attempt's reply for an open that reads one version: the first reply
// pins it, every later request asks for it alone (request.ifMatch).
RangedReply PinnedAttempt(const tavo::s3::S3Outcome<tavo::s3::GetObjectResult>& outcome,
                          const tavo::s3::GetObjectRequest& request, const RemoteObjectInfo& info,
                          tavo::s3::S3ProtocolClient& sdk) {
  if (!outcome.ok() && outcome.error().IsPreconditionFailed() && !request.ifMatch.empty())
    return ChangedReply(info, request.ifMatch, "", sdk);
  // Stopped by its sink at its headers: a reply of another version.
  if (!outcome.ok() && outcome.error().IsCancelled()) {
    const std::string etag = ReplyETag(outcome.error().headers);
    const std::string pinned = info.version->ETag();
    if (!etag.empty() && !pinned.empty() && etag != pinned) return ChangedReply(info, pinned, etag, sdk);
  }
  RangedReply reply = ReplyOf(outcome);
  const std::string& etag = outcome.ok() ? outcome.value().info.etag : std::string();
  if (!reply.ok || etag.empty()) return reply;
  info.version->PinIfUnset(etag);
  // Two first fetches may race to pin; a server that ignores If-Match
  // answers any version: either way the reply is not of this open's one.
  const std::string pinned = info.version->ETag();
  if (pinned != etag) return ChangedReply(info, pinned, etag, sdk);
  return reply;
}

}  // namespace

void prepare_getobject_request(const std::shared_ptr<S3Chunk>& chunk, const RemoteObjectInfo& info,
                               bool requestPayer, const ChunkRange& range, tavo::s3::GetObjectRequest& request,
                               tavo::s3::CallOptions& options) {
  request.bucket = info.Bucket();
  request.key = info.ObjectKey();
  request.range = tavo::s3::ByteRangeHeader(range.first, range.last);
  request.customerKey = ReadCustomerKey(S3ClientManager::ParseS3Options());
  request.sink = [chunk, version = info.version]() -> std::unique_ptr<tavo::http::ResponseSink> {
    std::unique_ptr<tavo::http::ResponseSink> sink = chunk->CreateResponseStream();
    if (!version) return sink;
    return std::make_unique<VersionPinningSink>(std::move(sink), version);
  };
  if (info.version) request.ifMatch = info.version->ETag();
  options = RetryHelperCallOptions();
  options.keepGoing = [chunk] { return chunk->IsUsable(); };
  options.requestPayer = requestPayer;
}

void FetchS3Chunk(const std::shared_ptr<S3Chunk>& chunk, const RemoteObjectInfo& info, const S3ChunkFetch& how) {
  RangedFetch fetch = RangedFetchOf(info, how.fetcher, "GetObject", "S3", kS3FetchPolicy, kS3FetchAttempts, how.hooks);
  if (how.sdk) {
    fetch.attempt = [&](const ChunkRange& range) {
      tavo::s3::GetObjectRequest request;
      tavo::s3::CallOptions options;
      prepare_getobject_request(chunk, info, how.requestPayer, range, request, options);
      return PinnedAttempt(how.sdk->GetObject(request, options), request, info, *how.sdk);
    };
  }
  FetchRangedChunk(chunk, fetch);
}

template <>
void fetchChunk<S3Client>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<S3Client>& client) {
  const char* pretty = __PRETTY_FUNCTION__;
  static const std::string fetcherName = [pretty] {
    auto [begin, end] = TrimPrettyFunctionName(pretty, "fetchChunk");
    return std::string(begin, end);
  }();
  auto s3Chunk = std::dynamic_pointer_cast<S3Chunk>(chunk);
  if (!s3Chunk) {
    CloudLogPrintf(LOG_ERROR, "[%s: %s/%s] Chunk %llu is not an S3 chunk", fetcherName.c_str(), info.Bucket().c_str(),
                   info.ObjectKey().c_str(), static_cast<unsigned long long>(chunk->Id()));
    errno = EINVAL;
    chunk->Fail();
    return;
  }
  S3ChunkFetch how;
  if (client) {
    how.sdk = client->GetSdkClient();
    how.requestPayer = client->billing == "requester";
  }
  how.fetcher = fetcherName.c_str();
  FetchS3Chunk(s3Chunk, info, how);
}

}  // namespace QKDOWNSTREAM
