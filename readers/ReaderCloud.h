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
#pragma once

template <class Client>
struct ReaderCloud;
