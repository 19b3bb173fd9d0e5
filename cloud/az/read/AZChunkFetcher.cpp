#include "cloud/az/read/AZChunkFetcher.h"

#include <cerrno>
#include <exception>

#include "common/CloudLog.h"

namespace az = tavo::az;

namespace QKDOWNSTREAM {

namespace {

struct AzRangedGet {
  az::GetBlobRequest request;
  az::CallOptions options;
};

// The ranged Get Blob of one attempt, streamed into the chunk and stopped
// by the chunk's token. While the blob is being created the named loop
// waits for it; otherwise the layer's download policy retries.
AzRangedGet RangedGet(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how,
                      const ChunkRange& range) {
  AzRangedGet get;
  get.request.container = how.container;
  get.request.blob = info.ObjectKey();
  get.request.offset = range.first;
  get.request.length = range.Length();
  get.request.sink = [chunk] { return chunk->CreateResponseSink(); };
  // Once a reply has pinned the version this open reads, every request asks
  // for that one alone.
  if (info.version) get.request.conditions.ifMatch = info.version->ETag();
  get.options.cancel = chunk->GetRequestToken();
  get.options.retry = info.CreateRequested() ? &az::NoRetry::Instance() : &az::DownloadRetry();
  return get;
}

RangedReply ChangedReply(const std::string& pinned, const std::string& now) {
  RangedReply reply;
  reply.changed = true;
  reply.message = "the object changed while it was read (ETag " + pinned + ", now " + (now.empty() ? "unknown" : now) + ")";
  return reply;
}

// asked: the ETag the request was conditioned on, "" for the first one.
RangedReply ReplyOf(AZChunk& chunk, const RemoteObjectInfo& info, const az::AzOutcome<az::GetBlobResult>& outcome,
                    const std::string& asked) {
  RangedReply reply;
  if (outcome.ok()) {
    // The first reply pins the version; two first fetches may race to pin,
    // and the loser's bytes are not of this open's version.
    const std::string& etag = outcome.value().properties.etag;
    if (info.version && !etag.empty()) {
      info.version->PinIfUnset(etag);
      if (info.version->ETag() != etag) return ChangedReply(info.version->ETag(), etag);
    }
    reply.ok = true;
    reply.contentLength = outcome.value().bytesReceived;
    return reply;
  }
  const az::AzError& error = outcome.error();
  if (error.httpStatus == 412 && !asked.empty()) return ChangedReply(asked, "");
  reply.cancelled = error.IsCancelled() || !chunk.IsUsable();
  reply.retryable = error.retryable || (info.CreateRequested() && error.IsNotFound());
  reply.message = error.Describe();
  return reply;
}

RangedFetch AzFetchOf(const RemoteObjectInfo& info, const AzChunkFetch& how) {
  return RangedFetchOf(info, "QKDOWNSTREAM::fetchChunk", "GetBlob", "AZ", kAzFetchPolicy, 1, how.hooks);
}

// The Azure chunk and its container, or null after failing the chunk.
std::shared_ptr<AZChunk> ChunkAndContainer(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                                           const std::shared_ptr<AZClient>& client, AzChunkFetch* how) {
  auto azChunk = std::dynamic_pointer_cast<AZChunk>(chunk);
  if (!azChunk) {
    CloudLogPrintf(LOG_ERROR, "[QKDOWNSTREAM::fetchChunk: %s/%s] Chunk %llu is not an Azure chunk", info.Bucket().c_str(),
                   info.ObjectKey().c_str(), static_cast<unsigned long long>(chunk->Id()));
    errno = EINVAL;
    chunk->Fail();
    return nullptr;
  }
  if (client) {
    how->blob = client->GetContainer(info.CreateRequested());
    how->container = client->container;
  }
  if (!how->blob) {
    CloudLogPrintf(LOG_ERROR, "%s", "Failed to get container in fetchChunk : Aborting");
    errno = EIO;
    chunk->Fail();
    return nullptr;
  }
  return azChunk;
}

}  // namespace

void FetchAzChunk(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how) {
  RangedFetch fetch = AzFetchOf(info, how);
  if (how.blob)
    fetch.attempt = [&](const ChunkRange& range) {
      AzRangedGet get = RangedGet(chunk, info, how, range);
      return ReplyOf(*chunk, info, how.blob->GetBlob(get.request, get.options), get.request.conditions.ifMatch);
    };
  FetchRangedChunk(chunk, fetch);
}

void StartAzChunkFetch(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how,
                       std::function<void()> ended) {
  if (!how.blob || info.CreateRequested()) {
    FetchAzChunk(chunk, info, how);
    ended();
    return;
  }
  RangedFetch fetch = AzFetchOf(info, how);
  std::optional<ChunkRange> range = BeginRangedChunk(chunk, fetch);
  if (!range) {
    ended();
    return;
  }
  AzRangedGet get = RangedGet(chunk, info, how, *range);
  std::string asked = get.request.conditions.ifMatch;
  try {
    how.blob->GetBlobAsync(std::move(get.request), get.options,
                           [chunk, info, fetch, range = *range, ended, asked](az::AzOutcome<az::GetBlobResult> outcome) {
                             FinishRangedChunk(chunk, fetch, range, ReplyOf(*chunk, info, outcome, asked));
                             ended();
                           });
  } catch (const std::exception& e) {
    // Nothing was sent, so no completion will come.
    CloudLogPrintf(LOG_ERROR, "[QKDOWNSTREAM::fetchChunk: %s] Chunk %llu not started: %s", fetch.object.c_str(),
                   static_cast<unsigned long long>(chunk->Id()), e.what());
    errno = EIO;
    chunk->Fail();
    ended();
  }
}

template <>
void fetchChunk<AZClient>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<AZClient>& client) {
  AzChunkFetch how;
  if (auto azChunk = ChunkAndContainer(chunk, info, client, &how)) FetchAzChunk(azChunk, info, how);
}

void StartFetchChunk(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                     const std::shared_ptr<AZClient>& client, std::function<void()> ended) {
  AzChunkFetch how;
  if (auto azChunk = ChunkAndContainer(chunk, info, client, &how)) {
    StartAzChunkFetch(azChunk, info, how, std::move(ended));
    return;
  }
  ended();
}

}  // namespace QKDOWNSTREAM
