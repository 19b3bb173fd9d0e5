/*
 * Fills a GSChunk with its byte range of a GCS object through ranged media reads. fetchChunk
 * checks the chunk's type and takes the storage client and paying project from the client;
 * FetchGsChunk wraps Attempt in a RangedFetch and hands it to FetchRangedChunk. The chunk's buffer
 * carries the progress: Written() tells Attempt where to resume. The version in the object info
 * carries the generation, so that later reads ask for the same one.
 */
#include "cloud/gs/read/GSChunkFetcher.h"

#include <cerrno>
#include <cstdlib>

#include "cloud/gs/client/GSEncryption.h"
#include "common/CloudLog.h"

namespace gs = tavo::gs;

namespace QKDOWNSTREAM {

namespace {

bool RetryableCode(gs::GsCode code) {
  switch (code) {
    case gs::GsCode::Cancelled:
    case gs::GsCode::Unknown:
    case gs::GsCode::DeadlineExceeded:
    case gs::GsCode::Aborted:
    case gs::GsCode::Internal:
    case gs::GsCode::Unavailable:
    case gs::GsCode::DataLoss:
      return true;
    default:
      return false;
  }
}

// Returns 0, which a read request takes as the live object, when there is no version or nothing is
// pinned yet.
int64_t PinnedGeneration(const RemoteObjectInfo& info) {
  if (!info.version) return 0;
  std::string pinned = info.version->ETag();
  return pinned.empty() ? 0 : std::strtoll(pinned.c_str(), nullptr, 10);
}

// One attempt: reads from the first byte the chunk lacks to the end of the
// range, reopening there while each read brings bytes.
RangedReply Attempt(const std::shared_ptr<GSChunk>& chunk, const RemoteObjectInfo& info, const GsChunkFetch& how,
                    const ChunkRange& range) {
  const uint64_t expected = range.Length();
  const gs::EncryptionKey key = GSReadEncryptionOption();
  for (;;) {
    const uint64_t have = chunk->Buffer().Written();
    RangedReply reply;
    // Also reached after a read that delivered the last byte and then broke, which therefore
    // counts as success.
    if (have >= expected) {
      reply.ok = true;
      reply.contentLength = have;
      return reply;
    }
    gs::ReadObjectRequest request;
    request.bucket = info.Bucket();
    request.name = info.ObjectKey();
    // range.last is inclusive and request.end exclusive. For bytes 100 to 199 with 40 already
    // written, the read asks for [140, 200).
    request.begin = range.first + have;
    request.end = range.last + 1;
    request.generation = PinnedGeneration(info);
    request.key = key;
    // The lambdas hold the chunk by shared pointer, so it outlives the read.
    request.sink = [chunk] { return chunk->CreateResponseSink(false); };
    gs::CallOptions options;
    options.userProject = how.userProject;
    // Once the chunk is no longer usable, the transfer is aborted.
    options.keepGoing = [chunk] { return chunk->IsUsable(); };
    options.retry = &gs::GsRetryPolicy::None();  // the named policy is the only loop
    auto outcome = how.storage->ReadObject(request, options);
    const uint64_t now = chunk->Buffer().Written();
    if (outcome.ok()) {
      const int64_t generation = outcome.value().generation;
      if (generation > 0 && info.version) {
        info.version->PinIfUnset(std::to_string(generation));
        // Read again after pinning, since a different generation may already have been pinned.
        // Mixing two generations in one object's bytes would corrupt it.
        if (PinnedGeneration(info) != generation) {
          reply.changed = true;
          reply.message = "the object changed while it was read";
          return reply;
        }
      }
      if (now < expected) {
        // The stream ended early without an error: the size check fails
        // the chunk rather than completing it short.
        reply.ok = true;
        reply.contentLength = now;
        return reply;
      }
      continue;
    }
    const gs::GsError& error = outcome.error();
    if (now > have && chunk->IsUsable() && error.code != gs::GsCode::Cancelled) {
      CloudLogPrintf(LOG_TRACE, "[%s: %s/%s] Chunk %llu: read broke after %llu bytes (%s), reopening", how.fetcher,
                     info.Bucket().c_str(), info.ObjectKey().c_str(), static_cast<unsigned long long>(chunk->Id()),
                     static_cast<unsigned long long>(now), error.Describe().c_str());
      continue;  // it brought bytes: the reopen costs no attempt
    }
    // The pinned version is gone: final, whatever the retry settings.
    if (request.generation != 0 && error.code == gs::GsCode::NotFound) reply.changed = true;
    reply.retryable = RetryableCode(error.code) || error.retryable;
    // Cancelled counts as a cancel only if the chunk itself was given up; otherwise it stays a
    // retryable failure.
    reply.cancelled = error.code == gs::GsCode::Cancelled && !chunk->IsUsable();
    reply.message = error.Describe();
    return reply;
  }
}

}  // namespace

void FetchGsChunk(const std::shared_ptr<GSChunk>& chunk, const RemoteObjectInfo& info, const GsChunkFetch& how) {
  RangedFetch fetch = RangedFetchOf(info, how.fetcher, "ReadObject", "GS", kGsFetchPolicy, kGsFetchAttempts, how.hooks);
  // The lambda captures this function's arguments by reference, so it must not be called after the
  // function returns.
  if (how.storage) fetch.attempt = [&](const ChunkRange& range) { return Attempt(chunk, info, how, range); };
  FetchRangedChunk(chunk, fetch);
}

template <>
void fetchChunk<GSClient>(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                          const std::shared_ptr<GSClient>& client) {
  // The GCS path needs the GSChunk type itself; another kind of chunk is failed here, before a
  // request is made.
  auto gsChunk = std::dynamic_pointer_cast<GSChunk>(chunk);
  if (!gsChunk) {
    CloudLogPrintf(LOG_ERROR, "[QKDOWNSTREAM::fetchChunk: %s/%s] Chunk %llu is not a GCS chunk", info.Bucket().c_str(),
                   info.ObjectKey().c_str(), static_cast<unsigned long long>(chunk->Id()));
    errno = EINVAL;
    chunk->Fail();
    return;
  }
  GsChunkFetch how;
  // Without a client, the storage and paying project keep their defaults.
  if (client) {
    how.storage = client->GetStorageClient();
    how.userProject = client->GetRequestPayerOption();
  }
  FetchGsChunk(gsChunk, info, how);
}

}  // namespace QKDOWNSTREAM
