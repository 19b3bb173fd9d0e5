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
  get.request.blob = info.key;
  get.request.offset = range.first;
  get.request.length = range.Length();
  get.request.sink = [chunk] { return chunk->CreateResponseSink(); };
  get.options.cancel = chunk->GetRequestToken();
  get.options.retry = info.CreateRequested() ? &az::NoRetry::Instance() : &az::DownloadRetry();
  return get;
}

RangedReply ReplyOf(AZChunk& chunk, const RemoteObjectInfo& info, const az::AzOutcome<az::GetBlobResult>& outcome) {
  RangedReply reply;
  if (outcome.ok()) {
    reply.ok = true;
    reply.contentLength = outcome.value().bytesReceived;
    return reply;
  }
  const az::AzError& error = outcome.error();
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
    CloudLogPrintf(LOG_ERROR, "[QKDOWNSTREAM::fetchChunk: %s/%s] Chunk %llu is not an Azure chunk", info.bucket.c_str(),
                   info.key.c_str(), static_cast<unsigned long long>(chunk->Id()));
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
      return ReplyOf(*chunk, info, how.blob->GetBlob(get.request, get.options));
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
  try {
    how.blob->GetBlobAsync(std::move(get.request), get.options,
                           [chunk, info, fetch, range = *range, ended](az::AzOutcome<az::GetBlobResult> outcome) {
                             FinishRangedChunk(chunk, fetch, range, ReplyOf(*chunk, info, outcome));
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
