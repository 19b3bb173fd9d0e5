/*
 * Builds a RingChunk set up for GCS with 1 MiB blocks.
 */
#include "cloud/gs/read/GSChunk.h"

#include <utility>

GSChunk::GSChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler)
    : RingChunk(id, offset, length, std::move(handler), Chunk::kGS, kBlockSize, "GSChunk") {}
