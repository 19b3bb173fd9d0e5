// S3Chunk: the S3 member of the chunk family, one byte range of an S3
// object that one ranged GetObject streams into a download ring of 1 MiB
// blocks while any number of threads read it. The ring, the reads and the
// cancelling are RingChunk's; the chunk adds the response-stream factory of
// its GetObject request. Held by shared pointers only.
#pragma once

#include <cstdint>
#include <memory>

#include "read/RingChunk.h"

class S3Chunk final : public RingChunk {
 public:
  static constexpr uint32_t kBlockSize = 1048576;

  S3Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler);
  // Receiving into storage, length bytes of the caller's (see RingChunk.h).
  S3Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
          char* storage);

  // The sink of one GetObject attempt: rewinds the ring, then writes the
  // body into it; it stops the transfer once the chunk is unusable.
  std::unique_ptr<tavo::http::ResponseSink> CreateResponseStream() { return CreateResponseSink(); }
};
