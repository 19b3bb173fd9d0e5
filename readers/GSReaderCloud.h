// The GCS readers' cloud: GSChunk receive rings filled by ranged media
// reads (fetchChunk<GSClient>), the pool "gs_clst_rder", and the 64 MiB of
// chunks a sequential stream keeps on the wire.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/ReaderSettings.h"
#include "common/ThreadPool.h"
#include "cloud/gs/client/GSClient.h"
#include "cloud/gs/read/GSChunk.h"
#include "cloud/gs/read/GSChunkFetcher.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<GSClient> {
  static constexpr const char* kClusterPool = "gs_clst_rder";
  static constexpr const char* kLabel = "GS";
  static constexpr const char* kIntervalPool = "gs_int_cch";
  static constexpr const char* kRandomPool = "RndRder_GS";
  // Whether an interval cache runs its fetches on the stream's shared pool
  // when it is given one.
  static constexpr bool kUsesSharedPool = false;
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
    return std::make_shared<GSChunk>(id, offset, length, std::move(handler));
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<GSClient>& client) {
    QKDOWNSTREAM::fetchChunk<GSClient>(std::move(chunk), info, client);
  }

  // A GCS chunk's ring keeps every byte it received until the chunk is
  // read and dropped, so a sequential stream whose downloads outrun the
  // program holds all its chunks ahead at once: one per processor held
  // 120 MB on a 15-processor machine. A stream keeps at most
  // kStreamBytesAhead of chunks on the wire, and at least two.
  static constexpr uint64_t kStreamBytesAhead = 64ull << 20;
  static uint64_t StreamChunksAhead(uint64_t chunkSize) {
    return std::max<uint64_t>(2, kStreamBytesAhead / chunkSize);
  }
  static uint64_t DownloadsAtOnce(const GSClient&) { return StreamChunksAhead(GetDownloadChunkSize()); }
};
