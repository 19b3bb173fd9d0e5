// The cache tiers below a reader's main cache, as the readers use them:
// promotion of a chunk out of the object's cold cache (the chunk object
// itself, no copy) or from its disk cache (the bytes copied once into a
// new chunk), and the fetch task that fills one chunk from the cold cache,
// the disk cache or the cloud, in that order. Any thread; the caches take
// their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cache/ColdCache.h"
#include "cache/DiskCache.h"
#include "common/CloudLog.h"
#include "read/Chunk.h"
#include "read/RemoteObjectInfo.h"
#include "readers/ReaderCloud.h"

// An incomplete cold-cache chunk downloading for longer than this is late:
// it is failed rather than waited for.
inline constexpr int64_t kLateColdChunkMs = 1000;

// The chunk of offset out of the cold cache: complete, or incomplete and
// started at most 1000 ms ago (origin set to the cold cache). A later one
// is failed, so its download stops. shortId and name start the log lines.
std::shared_ptr<Chunk> PromoteFromColdCache(const std::shared_ptr<ColdCache>& cold, uint64_t offset,
                                            const std::string& shortId, const std::string& name);

using ChunkFactory = std::function<std::shared_ptr<Chunk>(uint64_t index, uint64_t offset, uint64_t length)>;
// A new complete chunk of the whole chunkSize range holding offset, when
// the object's disk cache holds all of it; else null.
std::shared_ptr<Chunk> PromoteFromDiskCache(const RemoteObjectInfo& info, uint64_t offset, uint64_t chunkSize,
                                            const std::string& shortId, const std::string& name,
                                            const ChunkFactory& factory);

// The complete cold-cache chunk holding offset, taken out; else null.
std::shared_ptr<Chunk> TakeCompleteColdChunk(uint64_t offset, uint64_t length, const RemoteObjectInfo& info,
                                             const std::shared_ptr<ColdCache>& cold);
// Fills chunk from a cold-cache copy of its range; false leaves it to the next tier.
bool FillChunkFromColdCache(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                            const std::shared_ptr<ColdCache>& cold);
// Fills chunk with its whole range from the disk cache; false (chunk
// untouched) when any of it is missing.
bool FillChunkFromDiskCache(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info);

// The object's live disk-cache instance; null while the disk cache is off.
std::shared_ptr<DiskCache> LiveDiskCache(const RemoteObjectInfo& info);
// Copies a chunk that downloaded in full, and fails nothing, into the
// object's disk cache (up to the object's end), when the bytes are of the
// version the cache files the object under; partial or failed downloads
// are never stored.
void StoreFetchedChunk(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info);

// The caches' part of FetchChunkThroughCaches: true when the chunk needs
// nothing from the cloud (it is unusable, or the cold or disk cache filled
// it); else it is marked started and the cloud must fill it.
bool FillChunkFromCaches(const std::shared_ptr<Chunk>& chunk, const RemoteObjectInfo& info,
                         const std::shared_ptr<ColdCache>& cold);

// Fills chunk from the cold cache, the disk cache, else the cloud. Does
// nothing for an unusable chunk.
template <class Client>
void FetchChunkThroughCaches(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                             const std::shared_ptr<Client>& client, const std::shared_ptr<ColdCache>& cold) {
  if (FillChunkFromCaches(chunk, info, cold)) return;
  ReaderCloud<Client>::Fetch(chunk, info, client);
  StoreFetchedChunk(chunk, info);
}

// The cloud's fetch of chunk, its copy into the disk cache, then ended;
// for a pool task whose fetch may go on after the task (FetchThen).
template <class Client>
void FetchAndStoreThen(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                       const std::shared_ptr<Client>& client, std::function<void()> ended) {
  FetchThen<Client>(chunk, info, client, [chunk, info, ended = std::move(ended)] {
    StoreFetchedChunk(chunk, info);
    ended();
  });
}

// FetchChunkThroughCaches for a pool task: ended runs once the chunk is
// finished, which may be after the call returns.
template <class Client>
void FetchChunkThroughCachesThen(std::shared_ptr<Chunk> chunk, const RemoteObjectInfo& info,
                                 const std::shared_ptr<Client>& client, const std::shared_ptr<ColdCache>& cold,
                                 std::function<void()> ended) {
  if (FillChunkFromCaches(chunk, info, cold)) {
    ended();
    return;
  }
  FetchAndStoreThen<Client>(std::move(chunk), info, client, std::move(ended));
}
