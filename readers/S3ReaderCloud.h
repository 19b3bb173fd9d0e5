// The S3 readers' cloud: S3Chunk receive rings filled by one ranged
// GetObject each (fetchChunk<S3Client>), the pool "s3_clst_rder".
#pragma once

#include <memory>
#include <utility>

#include "common/ThreadPool.h"
#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/read/S3Chunk.h"
#include "cloud/s3/read/S3ChunkFetcher.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<S3Client> {
  static constexpr const char* kClusterPool = "s3_clst_rder";
  static constexpr const char* kLabel = "S3";
  static constexpr const char* kIntervalPool = "s3_int_cch";
  static constexpr const char* kRandomPool = "RndRder_S3";
  // Whether an interval cache runs its fetches on the stream's shared pool
  // when it is given one.
  static constexpr bool kUsesSharedPool = true;
  // Whether a random read's fill runs on the reader's pool, the read
  // taking the bytes as they arrive, rather than on the reading thread.
  static constexpr bool kAsyncFill = false;
  // Whether raising a reader's error also stops its pool: running
  // downloads of this cloud end only that way.
  static constexpr bool kStopPoolOnError = false;
  static std::shared_ptr<QKStreamErrorHandler> MakeErrorHandler() { return std::make_shared<QKStreamErrorHandler>(); }
  static std::shared_ptr<ThreadPool> MakePool(const char* name, int64_t threads) {
    return std::make_shared<ThreadPool>(name, threads, 1);
  }
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<S3Chunk>(id, offset, length, std::move(handler));
  }
  static std::shared_ptr<Chunk> MakeChunkInto(uint64_t id, uint64_t offset, uint64_t length,
                                              std::shared_ptr<QKStreamErrorHandler> handler, char* storage) {
    return std::make_shared<S3Chunk>(id, offset, length, std::move(handler), storage);
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<S3Client>& client) {
    QKDOWNSTREAM::fetchChunk<S3Client>(std::move(chunk), info, client);
  }
};
