// The S3 readers' cloud: S3Chunk receive rings filled by one ranged
// GetObject each (fetchChunk<S3Client>), the pool "s3_clst_rder".
#pragma once

#include <memory>
#include <utility>

#include "cloud/s3/client/S3Client.h"
#include "cloud/s3/read/S3Chunk.h"
#include "cloud/s3/read/S3ChunkFetcher.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<S3Client> {
  static constexpr const char* kClusterPool = "s3_clst_rder";
  static constexpr const char* kLabel = "S3";
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<S3Chunk>(id, offset, length, std::move(handler));
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<S3Client>& client) {
    QKDOWNSTREAM::fetchChunk<S3Client>(std::move(chunk), info, client);
  }
};
