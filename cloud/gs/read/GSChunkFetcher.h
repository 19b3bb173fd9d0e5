// The GCS chunk fetcher: ranged media reads of the chunk's range streamed
// into a GSChunk, under the retry policy "fetchChunk<GSClient>::ReadObject"
// (10 attempts, 64 while the object is being created), the body of
// FetchRangedChunk. A read that breaks after bringing bytes is reopened at
// the first missing byte without using an attempt; a reopen that brings no
// byte is a failed attempt, so a stream that keeps breaking cannot loop for
// ever. The first reply's generation is pinned for the open, so a reopened
// or later read never mixes two versions of the object. Each request
// carries the bucket's user project and the read-side customer key. Runs
// on the calling thread; returns when the chunk is complete, failed or
// stopped.
#pragma once

#include <memory>
#include <string>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/read/GSChunk.h"
#include "read/ChunkFetcher.h"
#include "read/RemoteObjectInfo.h"

namespace QKDOWNSTREAM {

inline constexpr const char* kGsFetchPolicy = "fetchChunk<GSClient>::ReadObject";
inline constexpr int kGsFetchAttempts = 10;

// A chunk that is not a GSChunk fails with EINVAL.
template <>
void fetchChunk<GSClient>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<GSClient>& client);

// How fetchChunk<GSClient> reaches the bucket, as a value the tests can
// build around any protocol client.
struct GsChunkFetch {
  std::shared_ptr<tavo::gs::GsProtocolClient> storage;  // null: the client is unavailable (EACCES)
  std::string userProject;
  const char* fetcher = "QKDOWNSTREAM::fetchChunk";  // the name in log lines
  RetryHooks* hooks = nullptr;                        // null: the policy sleeps and logs itself
};
void FetchGsChunk(const std::shared_ptr<GSChunk>& chunk, const RemoteObjectInfo& info, const GsChunkFetch& how);

}  // namespace QKDOWNSTREAM
