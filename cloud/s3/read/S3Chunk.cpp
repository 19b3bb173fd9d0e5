/*
 * Both constructors forward to RingChunk with the S3 kind, block size and name; the second also
 * hands over the caller's storage as the receiving buffer.
 */
#include "cloud/s3/read/S3Chunk.h"

#include <utility>

S3Chunk::S3Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler)
    : RingChunk(id, offset, length, std::move(handler), Chunk::kS3, kBlockSize, "S3Chunk") {}

S3Chunk::S3Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
                 char* storage)
    : RingChunk(id, offset, length, std::move(handler), Chunk::kS3, kBlockSize, "S3Chunk", storage) {}
