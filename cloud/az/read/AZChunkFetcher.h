// The Azure chunk fetcher: one ranged Get Blob of the chunk's range
// streamed into an AZChunk, carrying the chunk's token, so cancelling the
// chunk (or its handler) stops the transfer. The download retries under
// the layer's exponential policy (5 attempts, 8 to 12 s apart); a blob
// still being created is waited for under "fetchChunk<AZClient>::exists"
// (64 attempts), and the container is then checked with the long retry.
// Ranges are clipped to the blob, so a range at the blob's size is never
// asked. Runs on the calling thread; returns when the chunk is complete,
// failed or stopped.
#pragma once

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

}  // namespace QKDOWNSTREAM
