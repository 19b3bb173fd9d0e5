#include "cloud/az/read/AZChunkFetcher.h"

#include <cerrno>

#include "common/CloudLog.h"

namespace az = tavo::az;

namespace QKDOWNSTREAM {

namespace {

RangedReply Attempt(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how,
                    const ChunkRange& range) {
  az::GetBlobRequest request;
  request.container = how.container;
  request.blob = info.key;
  request.offset = range.first;
  request.length = range.Length();
  request.sink = [chunk] { return chunk->CreateResponseSink(); };
  az::CallOptions options;
  options.cancel = chunk->GetRequestToken();
  // While the blob is being created the named loop waits for it; otherwise
  // the layer's download policy retries.
  options.retry = info.CreateRequested() ? &az::NoRetry::Instance() : &az::DownloadRetry();
  auto outcome = how.blob->GetBlob(request, options);
  RangedReply reply;
  if (outcome.ok()) {
    reply.ok = true;
    reply.contentLength = outcome.value().bytesReceived;
    return reply;
  }
  const az::AzError& error = outcome.error();
  reply.cancelled = error.IsCancelled() || !chunk->IsUsable();
  reply.retryable = error.retryable || (info.CreateRequested() && error.IsNotFound());
  reply.message = error.Describe();
  return reply;
}

}  // namespace

void FetchAzChunk(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how) {
  RangedFetch fetch = RangedFetchOf(info, "QKDOWNSTREAM::fetchChunk", "GetBlob", "AZ", kAzFetchPolicy, 1, how.hooks);
  if (how.blob) fetch.attempt = [&](const ChunkRange& range) { return Attempt(chunk, info, how, range); };
  FetchRangedChunk(chunk, fetch);
}

template <>
void fetchChunk<AZClient>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<AZClient>& client) {
  auto azChunk = std::dynamic_pointer_cast<AZChunk>(chunk);
  if (!azChunk) {
    CloudLogPrintf(LOG_ERROR, "[QKDOWNSTREAM::fetchChunk: %s/%s] Chunk %llu is not an Azure chunk", info.bucket.c_str(),
                   info.key.c_str(), static_cast<unsigned long long>(chunk->Id()));
    errno = EINVAL;
    chunk->Fail();
    return;
  }
  AzChunkFetch how;
  if (client) {
    how.blob = client->GetContainer(info.CreateRequested());
    how.container = client->container;
  }
  if (!how.blob) {
    CloudLogPrintf(LOG_ERROR, "%s", "Failed to get container in fetchChunk : Aborting");
    errno = EIO;
    chunk->Fail();
    return;
  }
  FetchAzChunk(azChunk, info, how);
}

}  // namespace QKDOWNSTREAM
