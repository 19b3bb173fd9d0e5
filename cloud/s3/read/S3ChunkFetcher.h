// The S3 chunk fetcher: one ranged GetObject per attempt, its body streamed
// into an S3Chunk, under the retry policy "fetchChunk<S3Client>::GetObject"
// (32 attempts, 64 while the object is being created). The request itself
// never retries, so that policy is the only loop. The read-side customer
// key of AWS_S3OPTIONS rides in the request only; log lines name bucket,
// key, chunk id and range. The fetches of one open read one version of
// the object: the first reply's ETag is pinned in the open's record, from
// its headers before any of its bytes reach the chunk, and every later
// request carries it as If-Match; a 412 (or a reply of another version,
// stopped at its headers) fails the chunk for good with EIO and says so
// once on standard error. Runs on the calling thread; returns when the
// chunk is complete, failed or stopped.
#pragma once

#include <memory>
#include <string>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/protocol/S3ProtocolClient.h"
#include "cloud/s3/read/S3Chunk.h"
#include "read/ChunkFetcher.h"
#include "read/RemoteObjectInfo.h"

namespace QKDOWNSTREAM {

inline constexpr const char* kS3FetchPolicy = "fetchChunk<S3Client>::GetObject";
inline constexpr int kS3FetchAttempts = 32;

// Fetches through the client's single-object protocol client; RequestPayer
// when the client's billing text is "requester". A chunk that is not an
// S3Chunk fails with EINVAL.
template <>
void fetchChunk<S3Client>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<S3Client>& client);

// How fetchChunk<S3Client> reaches the bucket, as a value the tests can
// build around any protocol client.
struct S3ChunkFetch {
  std::shared_ptr<tavo::s3::S3ProtocolClient> sdk;  // null: the client is unavailable (EACCES)
  bool requestPayer = false;
  const char* fetcher = "QKDOWNSTREAM::fetchChunk";  // the name in log lines
  RetryHooks* hooks = nullptr;                        // null: the policy sleeps and logs itself
};
void FetchS3Chunk(const std::shared_ptr<S3Chunk>& chunk, const RemoteObjectInfo& info, const S3ChunkFetch& how);

// The GetObject request and call options of one attempt for range: bucket,
// key, Range, If-Match with the open's pinned version (none before the
// first reply), the read-side customer key (read afresh from the options),
// the chunk's sink behind the reply's version check, the chunk's usability
// as the continue test, no retry strategy of its own.
void prepare_getobject_request(const std::shared_ptr<S3Chunk>& chunk, const RemoteObjectInfo& info,
                               bool requestPayer, const ChunkRange& range, tavo::s3::GetObjectRequest& request,
                               tavo::s3::CallOptions& options);

}  // namespace QKDOWNSTREAM
