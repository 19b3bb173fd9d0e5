// The Azure readers' cloud: AZChunk receive rings filled by ranged Get
// Blob downloads (fetchChunk<AZClient>), the pool "az_clst_rder".
#pragma once

#include <memory>
#include <utility>

#include "cloud/az/client/AZClient.h"
#include "cloud/az/read/AZChunk.h"
#include "cloud/az/read/AZChunkFetcher.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<AZClient> {
  static constexpr const char* kClusterPool = "az_clst_rder";
  static constexpr const char* kLabel = "AZ";
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<AZChunk>(id, offset, length, std::move(handler));
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<AZClient>& client) {
    QKDOWNSTREAM::fetchChunk<AZClient>(std::move(chunk), info, client);
  }
};
