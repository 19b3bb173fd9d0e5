// The cloud-neutral body of the downstream chunk fetchers: one chunk, one
// ranged read of its object under a named retry policy, streamed into the
// chunk by the request's own sink. The chunk ends complete, failed (error
// set, blocked readers woken with -1) or merely stopped because nobody
// wants it any more (cancelled, no error). A cloud's fetcher builds its
// request and hands it in as the attempt; it runs on the calling thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/RetryExponential.h"
#include "read/Chunk.h"
#include "read/RemoteObjectInfo.h"

namespace QKDOWNSTREAM {

// The inclusive byte range a chunk asks of its object, clipped to the
// object's size. Empty when the chunk starts at or past the end.
struct ChunkRange {
  uint64_t first = 0;
  uint64_t last = 0;
  bool empty = true;
  uint64_t Length() const { return empty ? 0 : last - first + 1; }
};
ChunkRange RangeOfChunk(uint64_t offset, uint64_t length, uint64_t objectSize);

// One attempt's outcome, in the terms the fetcher decides on.
struct RangedReply {
  bool ok = false;
  uint64_t contentLength = 0;  // ok: the reply's body length as the server announced it
  bool retryable = false;      // failed: the transport or the service says try again
  bool cancelled = false;      // failed: stopped because the chunk was not usable (its continue test or sink)
  // failed: the object is no longer the version this open reads; final,
  // whatever the retry settings, so that no byte of another version is
  // taken for the one being read
  bool changed = false;
  std::string message;         // failed: for the log
};

struct RangedFetch {
  const char* fetcher = "";  // the fetcher's name in log lines
  const char* request = "";  // "GetObject"
  const char* cloud = "";    // "S3", for "[fetchChunk] S3 client unavailable"
  std::string object;        // "bucket/key", for log lines
  uint64_t objectSize = 0;
  // The object is being created by a live process: every error is retried,
  // up to 64 attempts.
  bool extendedRetry = false;
  std::string policyName;  // "fetchChunk<S3Client>::GetObject"
  int attempts = 0;        // without extended retry
  RetryHooks* hooks = nullptr;  // null: the policy's own sleeping and logging
  // One request for the range, with no retries of its own, writing the
  // body through a sink of the chunk. Empty: the client is unavailable.
  std::function<RangedReply(const ChunkRange&)> attempt;
};

// The fetch of info's object as a cloud's fetcher describes it: its names
// in log lines, the object's size and whether it is still being created;
// the caller adds the attempt.
RangedFetch RangedFetchOf(const RemoteObjectInfo& info, const char* fetcher, const char* request, const char* cloud,
                          std::string policyName, int attempts, RetryHooks* hooks);

void FetchRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch);

// FetchRangedChunk's first and last steps, for a fetcher whose download
// ends on another thread. BeginRangedChunk marks the chunk started and
// gives the range to ask for, or nothing when the chunk is finished
// already (unusable, or starting at or past the object's end);
// FinishRangedChunk judges the download's final reply and completes or
// fails the chunk, as FetchRangedChunk does after its last attempt.
std::optional<ChunkRange> BeginRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch);
void FinishRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch, const ChunkRange& range,
                       const RangedReply& reply);

// Fills chunk with its range of the object through the bucket's client, on
// the calling thread. Each cloud's client type has its own definition,
// beside that client.
template <class Client>
void fetchChunk(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info, const std::shared_ptr<Client>& client);

// The qualified function name inside a compiler's pretty-function text: the
// first occurrence of name standing as a whole identifier (not followed by
// "::"), from the character after the last blank before it. The whole text
// when name is not there.
std::pair<const char*, const char*> TrimPrettyFunctionName(const char* prettyText, const char* name);

}  // namespace QKDOWNSTREAM
