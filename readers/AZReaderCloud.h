// The Azure readers' cloud: AZChunk receive rings filled by ranged Get
// Blob downloads. The cluster reader's pool "az_clst_rder" has one worker
// that starts downloads (StartFetchChunk) and never waits for one, at most
// 300 in flight; the interleaved and random readers' fetches run whole on
// their workers (fetchChunk<AZClient>).
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/ThreadPool.h"
#include "cloud/az/client/AZClient.h"
#include "cloud/az/read/AZChunk.h"
#include "cloud/az/read/AZChunkFetcher.h"
#include "read/AZDownstreamPool.h"
#include "readers/ReaderCloud.h"

template <>
struct ReaderCloud<AZClient> {
  static constexpr const char* kClusterPool = "az_clst_rder";
  static constexpr const char* kLabel = "AZ";
  static constexpr const char* kIntervalPool = "az_int_cch";
  static constexpr const char* kRandomPool = "RndRder_AZ";
  // Whether an interval cache runs its fetches on the stream's shared pool
  // when it is given one.
  static constexpr bool kUsesSharedPool = false;
  // Whether a random read's fill runs on the reader's pool, the read
  // taking the bytes as they arrive, rather than on the reading thread.
  static constexpr bool kAsyncFill = true;
  // Whether raising a reader's error also stops its pool: running
  // downloads of this cloud end only that way.
  static constexpr bool kStopPoolOnError = true;
  static std::shared_ptr<QKStreamErrorHandler> MakeErrorHandler() { return std::make_shared<AZErrorHandler>(); }
  // A plain pool: the readers' Azure fetches run whole on the worker, and
  // none hands its slot back the way an in-flight-limited pool's
  // completions must, so such a pool would count every task in flight for
  // good, stop taking tasks after its limit and never finish stopping.
  static std::shared_ptr<ThreadPool> MakePool(const char* name, int64_t threads) {
    return std::make_shared<ThreadPool>(name, threads, 1);
  }
  static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
                                          std::shared_ptr<QKStreamErrorHandler> handler) {
    return std::make_shared<AZChunk>(id, offset, length, std::move(handler));
  }
  static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                    const std::shared_ptr<AZClient>& client) {
    QKDOWNSTREAM::fetchChunk<AZClient>(std::move(chunk), info, client);
  }

  // Get Blob transfers beyond these wait for a connection.
  static uint64_t DownloadsAtOnce(const AZClient& client) {
    std::shared_ptr<tavo::az::AzBlobClient> blob = client.GetBlobClient();
    return blob ? blob->config().downloadConnections : 0;
  }

  // The cluster reader's own pool, inside a hybrid too: each task gives
  // its slot back once the download it started has ended. The pool is
  // reached by address: stopping it waits until every slot is back.
  static constexpr int32_t kDownloadsInFlight = 300;
  static ClusterPool MakeClusterPool() {
    auto pool = std::make_shared<AZDownstreamPool>(kClusterPool, 1, kDownloadsInFlight, 1);
    AZDownstreamPool* slots = pool.get();
    return {pool, [slots] { slots->DownloadFinished(); }};
  }
  static void StartFetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                         const std::shared_ptr<AZClient>& client, std::function<void()> ended) {
    QKDOWNSTREAM::StartFetchChunk(std::move(chunk), info, client, std::move(ended));
  }
};
