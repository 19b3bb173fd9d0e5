// The Azure chunk fetcher: one ranged Get Blob of the chunk's range
// streamed into an AZChunk, carrying the chunk's token, so cancelling the
// chunk (or its handler) stops the transfer. The download retries under
// the layer's exponential policy (5 attempts, 8 to 12 s apart); a blob
// still being created is waited for under "fetchChunk<AZClient>::exists"
// (64 attempts), and the container is then checked with the long retry.
// Ranges are clipped to the blob, so a range at the blob's size is never
// asked. fetchChunk<AZClient> runs on the calling thread and returns when
// the chunk is complete, failed or stopped; StartFetchChunk only starts the
// download, which ends on the client's threads.
#pragma once

#include <functional>
#include <memory>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/read/AZChunk.h"
#include "read/ChunkFetcher.h"
#include "read/RemoteObjectInfo.h"

namespace QKDOWNSTREAM {

inline constexpr const char* kAzFetchPolicy = "fetchChunk<AZClient>::exists";

// A chunk that is not an AZChunk fails with EINVAL.
template <>
void fetchChunk<AZClient>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<AZClient>& client);

// How fetchChunk<AZClient> reaches the container, for tests.
struct AzChunkFetch {
  std::shared_ptr<tavo::az::AzBlobClient> blob;  // null: the container is unavailable
  std::string container;
  RetryHooks* hooks = nullptr;  // null: the policy sleeps and logs itself
};
void FetchAzChunk(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how);

// The same fetch started on the client's asynchronous transport, so that
// no thread waits for the download: returns at once, and ended runs exactly
// once, when the chunk is finished (on one of the client's threads, or on
// this one when nothing was sent). A blob still being created is waited
// for on this thread, the whole fetch with it. The client must outlive the
// download.
void StartFetchChunk(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                     const std::shared_ptr<AZClient>& client, std::function<void()> ended);
void StartAzChunkFetch(const std::shared_ptr<AZChunk>& chunk, const RemoteObjectInfo& info, const AzChunkFetch& how,
                       std::function<void()> ended);

}  // namespace QKDOWNSTREAM
