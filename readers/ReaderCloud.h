// ReaderCloud<Client>: what a reader needs to know of one cloud: the chunk
// class its downloads stream into, the fetch function that fills such a
// chunk on the calling thread, and the names of its pools. Each client
// type specialises it beside its reader set-up (S3ReaderCloud.h); tests
// specialise it for their in-memory clients.
//
// A specialisation provides:
//   static constexpr const char* kClusterPool;   // the standalone cluster reader's pool
//   kIntervalPool, kRandomPool, kUsesSharedPool, kAsyncFill, kStopPoolOnError,
//   MakeErrorHandler(), MakePool(name, threads): the interleaved readers' pools
//   and error handlers, and how the cloud's downloads run and stop.
//   static std::shared_ptr<Chunk> MakeChunk(uint64_t id, uint64_t offset, uint64_t length,
//                                           std::shared_ptr<QKStreamErrorHandler> handler);
//   static void Fetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
//                     const std::shared_ptr<Client>& client);
// optionally, for a client that keeps only so many downloads on the wire:
//   static uint64_t DownloadsAtOnce(const Client& client);
// for a cloud whose fill runs on the calling thread (kAsyncFill false) and
// whose chunks can receive into the caller's buffer:
//   static std::shared_ptr<Chunk> MakeChunkInto(uint64_t id, uint64_t offset, uint64_t length,
//                                               std::shared_ptr<QKStreamErrorHandler> handler, char* storage);
// and, for a cloud whose cluster reader starts downloads that end on the
// client's own threads, both of:
//   static ClusterPool MakeClusterPool();  // the cluster reader's own pool, in a hybrid too
//   static void StartFetch(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
//                          const std::shared_ptr<Client>& client, std::function<void()> ended);
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/ThreadPool.h"
#include "read/Chunk.h"
#include "read/RemoteObjectInfo.h"

template <class Client>
struct ReaderCloud;

// A cluster reader's pool, and what each of its tasks calls exactly once
// when the work it started has ended: at once for a fetch that ran on the
// worker, from the download's completion for one that goes on after the
// task. A pool that limits the downloads in flight frees a slot there.
struct ClusterPool {
  std::shared_ptr<ThreadPool> pool;
  std::function<void()> taskEnded = [] {};
};

// Whether the cloud's cluster reader runs on a pool of its own whose
// fetches end after their task (MakeClusterPool and StartFetch).
template <class Client>
inline constexpr bool kStartsDownloads = requires { ReaderCloud<Client>::MakeClusterPool(); };

// How many of a stream's chunks the client downloads at once, for a cloud
// whose client bounds that (DownloadsAtOnce); 0: no bound of its own.
template <class Client>
uint64_t DownloadsAtOnce(const Client& client) {
  if constexpr (requires { ReaderCloud<Client>::DownloadsAtOnce(client); }) {
    return ReaderCloud<Client>::DownloadsAtOnce(client);
  } else {
    return 0;
  }
}

// Whether a read of the cloud can have its chunk receive straight into the
// caller's buffer: the fill ends on the reading thread, before the read
// returns, so nothing writes into the buffer afterwards.
template <class Client>
inline constexpr bool kFillsCallerBuffer =
    !ReaderCloud<Client>::kAsyncFill &&
    requires(std::shared_ptr<QKStreamErrorHandler> handler, char* storage) {
      ReaderCloud<Client>::MakeChunkInto(0, 0, 0, handler, storage);
    };

// Fills chunk through the cloud's fetch, then runs ended: on this thread
// after a fetch that runs here, later on another for one that only starts
// the download.
template <class Client>
void FetchThen(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info, const std::shared_ptr<Client>& client,
               std::function<void()> ended) {
  if constexpr (kStartsDownloads<Client>) {
    ReaderCloud<Client>::StartFetch(std::move(chunk), info, client, std::move(ended));
  } else {
    ReaderCloud<Client>::Fetch(std::move(chunk), info, client);
    ended();
  }
}
