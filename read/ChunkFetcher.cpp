/*
 * Downloads one chunk as a ranged request with retries, independent of the cloud: the request
 * itself is the attempt callback in RangedFetch. FetchRangedChunk runs the whole course:
 * BeginRangedChunk settles chunks that need no request, RetryUntil repeats the attempt until
 * Accept calls the outcome final, and FinishRangedChunk turns the last reply into the chunk's
 * final state. Results are reported through the chunk and errno, not a return value. A separate
 * helper cuts a qualified function name out of a longer signature.
 */
#include "read/ChunkFetcher.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include "cloud/s3/protocol/S3Types.h"
#include "common/CloudLog.h"

namespace QKDOWNSTREAM {

namespace {

// Replaces the caller's attempt count when the fetch asks for extended retry.
constexpr int kExtendedRetryAttempts = 64;
constexpr int kInitialDelayMs = 10;
constexpr int kMaxDelayMs = 1000;
constexpr float kDelayMultiplier = 3.0f;

unsigned long long Id(const Chunk& chunk) { return static_cast<unsigned long long>(chunk.Id()); }

// Whether an attempt's outcome is final. A chunk nobody wants ends the
// retries; a transfer that its continue test stopped is tried again when
// the chunk has become usable since.
bool Accept(Chunk& chunk, const RangedFetch& fetch, const std::string& rangeText, const RangedReply& reply) {
  // Sampled once, so the log line and the decision below agree even if the chunk is cancelled
  // meanwhile.
  bool usable = chunk.IsUsable();
  if (!usable)
    CloudLogPrintf(LOG_TRACE, "Chunk %lu (%s) cancelled!", static_cast<unsigned long>(chunk.Id()), chunk.Name().c_str());
  if (reply.ok) {
    CloudLogPrintf(LOG_TRACE, "[%s: %s] Fetching Chunk %llu done: %s", fetch.fetcher, fetch.object.c_str(), Id(chunk),
                   rangeText.c_str());
    return true;
  }
  CloudLogPrintf(LOG_TRACE, "Failed with %s", reply.message.c_str());
  // Checked before the retry rules, so neither a retryable error nor extended retry keeps an
  // unwanted chunk or a changed object going.
  if (!usable || reply.changed) return true;
  // Extended retry repeats even errors that are not marked retryable.
  if (reply.retryable || fetch.extendedRetry) return false;
  // The chunk is usable here, so a cancelled transfer is repeated, while any other error is final.
  return !reply.cancelled;
}

}  // namespace

// The last byte is inclusive, as in an HTTP range. For an object of 1000 bytes, offset 900 with
// length 200 gives 900 to 999, and offset 1000 gives an empty range. An empty range still has
// first and last set, so callers must test the flag.
ChunkRange RangeOfChunk(uint64_t offset, uint64_t length, uint64_t objectSize) {
  uint64_t end = std::min(offset + length, objectSize);
  if (offset >= end) return ChunkRange{offset, offset, true};
  return ChunkRange{offset, end - 1, false};
}

// Leaves attempt unset; the caller has to supply it, or FetchRangedChunk fails the chunk.
RangedFetch RangedFetchOf(const RemoteObjectInfo& info, const char* fetcher, const char* request, const char* cloud,
                          std::string policyName, int attempts, RetryHooks* hooks) {
  RangedFetch fetch;
  fetch.fetcher = fetcher;
  fetch.request = request;
  fetch.cloud = cloud;
  fetch.object = info.Bucket() + "/" + info.ObjectKey();
  fetch.objectSize = info.size;
  fetch.extendedRetry = info.CreateRequested();
  fetch.policyName = std::move(policyName);
  fetch.attempts = attempts;
  fetch.hooks = hooks;
  return fetch;
}

// An empty result means the chunk needs no request, which is not always an error: an unusable
// chunk only gets its end time, while one past the object's end is marked complete.
std::optional<ChunkRange> BeginRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch) {
  chunk->MarkStarted();
  chunk->StampStartTime();
  if (!chunk->IsUsable()) {
    CloudLogPrintf(LOG_TRACE, "%s - Cancelling chunk %llu", fetch.object.c_str(), Id(*chunk));
    chunk->StampEndTime();
    return std::nullopt;
  }
  uint64_t offset = chunk->GetOffset(), length = chunk->GetLength();
  ChunkRange range = RangeOfChunk(offset, length, fetch.objectSize);
  if (range.empty) {
    // At or past the end of the object (an empty object, too): nothing to ask for.
    CloudLogPrintf(LOG_TRACE, "[%s: %s] Chunk %llu starts at %lu, not before the object's end %lu: nothing to fetch",
                   fetch.fetcher, fetch.object.c_str(), Id(*chunk), static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(fetch.objectSize));
    chunk->MarkComplete(0);
    return std::nullopt;
  }
  CloudLogPrintf(LOG_TRACE, "[%s: %s] Fetching Chunk %llu: %s", fetch.fetcher, fetch.object.c_str(), Id(*chunk),
                 tavo::s3::ByteRangeHeader(range.first, range.last).c_str());
  return range;
}

void FetchRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch) {
  std::optional<ChunkRange> range = BeginRangedChunk(chunk, fetch);
  if (!range) return;
  if (!fetch.attempt) {
    CloudLogPrintf(LOG_TRACE, "[fetchChunk] %s client unavailable", fetch.cloud);
    chunk->StampEndTime();
    // Set after logging, so that the log call cannot overwrite it.
    errno = EACCES;
    chunk->Fail();
    return;
  }

  const std::string rangeText = tavo::s3::ByteRangeHeader(range->first, range->last);
  RetryHelper policy(fetch.policyName, fetch.extendedRetry ? kExtendedRetryAttempts : fetch.attempts, kInitialDelayMs,
                     kMaxDelayMs, nullptr, kDelayMultiplier);
  if (fetch.hooks) policy.SetHooksForTesting(fetch.hooks);
  // The callbacks borrow locals by reference, which works because the reply is returned only when
  // the retries are over.
  RangedReply reply = policy.RetryUntil(
      [&] {
        CloudLogPrintf(LOG_TRACE, "[%s: %s] Fetching Chunk %llu (calling %s now): %s", fetch.fetcher,
                       fetch.object.c_str(), Id(*chunk), fetch.request, rangeText.c_str());
        return fetch.attempt(*range);
      },
      [&](const RangedReply& r) { return Accept(*chunk, fetch, rangeText, r); });
  FinishRangedChunk(chunk, fetch, *range, reply);
}

void FinishRangedChunk(const std::shared_ptr<Chunk>& chunk, const RangedFetch& fetch, const ChunkRange& range,
                       const RangedReply& reply) {
  uint64_t offset = chunk->GetOffset(), length = chunk->GetLength();
  if (reply.ok) {
    // The same clipping as in RangeOfChunk: offset 900 with length 200 in an object of 1000 bytes
    // must return 100 bytes. A successful reply of another size fails the chunk.
    uint64_t expected = offset + length > fetch.objectSize ? fetch.objectSize - offset : length;
    if (expected != reply.contentLength) {
      // The object changed under the reader: the bytes are not the ones
      // asked for, so the chunk must not pass for complete.
      CloudLogPrintf(LOG_TRACE,
                     "Aborting chunk fetching because expected size %li missmatches sdk returned size %li assumed "
                     "filesize:%li offset:%li",
                     static_cast<long>(expected), static_cast<long>(reply.contentLength),
                     static_cast<long>(fetch.objectSize), static_cast<long>(offset));
      chunk->StampEndTime();
      errno = EIO;
      chunk->Fail();
      return;
    }
    chunk->MarkComplete(range.Length());
    return;
  }
  chunk->StampEndTime();
  // Must come before Fail, which sets the error on the handler shared by the reader's chunks: one
  // cancelled download would otherwise make its siblings unusable.
  if (chunk->IsCancelled()) {
    CloudLogPrintf(LOG_TRACE, "No need to continue fetching chunk %llu (%s). Application requests were completed.",
                   Id(*chunk), chunk->Name().c_str());
    return;
  }
  CloudLogPrintf(LOG_TRACE, "fetchChunk::failed to download chunk %llu, range=%lu:%lu", Id(*chunk),
                 static_cast<unsigned long>(range.first), static_cast<unsigned long>(range.last));
  errno = EIO;
  chunk->Fail();
}

// Returns a begin and end pointer into prettyText, without copying, so the text must outlive the
// result. With no match the range is the whole text.
std::pair<const char*, const char*> TrimPrettyFunctionName(const char* prettyText, const char* name) {
  auto identifier = [](char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  size_t length = strlen(name);
  for (const char* at = strstr(prettyText, name); at; at = strstr(at + 1, name)) {
    // Only a whole identifier counts. In "void Reader::Read(int)", the search for "Read" passes
    // over "Reader" and takes the second hit, giving "Reader::Read".
    if (at > prettyText && identifier(at[-1])) continue;
    // A following colon marks a qualifier, not the function: in "Chunk::Chunk(int)" the first
    // "Chunk" is skipped and the result is "Chunk::Chunk".
    if (identifier(at[length]) || at[length] == ':') continue;
    const char* begin = at;
    while (begin > prettyText && begin[-1] != ' ') --begin;
    return {begin, at + length};
  }
  return {prettyText, prettyText + strlen(prettyText)};
}

}  // namespace QKDOWNSTREAM
