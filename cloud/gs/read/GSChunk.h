// GSChunk: the GCS member of the chunk family, one byte range of a GCS
// object that ranged media reads stream into a download ring of 1 MiB
// blocks while any number of threads read it. The ring, the reads and the
// cancelling are RingChunk's (a cancel wakes blocked readers with -1).
// Held by shared pointers only.
#pragma once

#include <cstdint>
#include <memory>

#include "read/RingChunk.h"

class GSChunk final : public RingChunk {
 public:
  static constexpr uint32_t kBlockSize = 1048576;

  GSChunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler);
};
