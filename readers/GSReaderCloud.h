// The GCS readers' cloud: GSChunk receive rings filled by ranged media
// reads (fetchChunk<GSClient>), the pool "gs_clst_rder".
#pragma once

#include <memory>
#include <utility>

#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/read/GSChunk.h"
#include "cloud/gs/read/GSChunkFetcher.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<GSClient> {
  static constexpr const char* kClusterPool = "gs_clst_rder";
  static constexpr const char* kLabel = "GS";
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<GSChunk>(id, offset, length, std::move(handler));
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<GSClient>& client) {
    QKDOWNSTREAM::fetchChunk<GSClient>(std::move(chunk), info, client);
  }
};
