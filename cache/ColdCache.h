// ColdCache: the object's second-tier chunk cache, shared by every reader
// of one object. Chunks that leave a reader's main cache wait here to be
// promoted back (the chunk object itself moves, no bytes are copied); a
// hit window counts how often reads were served from here. A failed chunk
// is never stored and never handed out.
//
// ColdCacheRegistry hands out one cold cache per object. Cold caching is
// off by default (TAVO_COLD_CACHE 0), so the registry makes none; readers
// may be given a cold cache of their own, and tests may attach one to an
// object's name.
//
// Thread-safe: one mutex over the LRU, a second over the hit window.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cache/LruCache.h"
#include "read/Chunk.h"
#include "read/RemoteObjectInfo.h"

class ColdCache {
 public:
  // capacity in chunks, 0 = off; chunkSize bytes per index; the window of
  // hit accounting holds windowSize entries of at most windowSeconds.
  ColdCache(uint64_t chunkSize, size_t capacity, std::string name, size_t windowSize = 256,
            int64_t windowSeconds = 60);

  // Bytes per index; constant.
  const uint64_t chunkSize;

  // Stores chunk under index; where an entry exists keeps the complete (or
  // else the larger) chunk and cancels the other.
  void InsertChunk(uint64_t index, std::shared_ptr<Chunk> chunk);
  void InsertChunks(const std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>>& chunks);
  // Takes the chunk of index out of the cache; empty when there is none,
  // the cache is off, or the chunk failed (it then stays here).
  std::shared_ptr<Chunk> Promote(uint64_t index);
  // The chunk of index without taking it out; for readers that copy out.
  std::shared_ptr<Chunk> Peek(uint64_t index);
  // Whether the index of offset is held; the LRU order stays as it is.
  bool Contains(uint64_t offset);
  size_t Size();
  // Cancels every chunk still downloading.
  void CancelIncomplete();

  // One lookup of a reader that returned bytes; hit when it was served by
  // a chunk promoted from here.
  void RecordLookup(bool hit);
  uint64_t TotalHits();
  uint64_t TotalLookups();
  size_t WindowEntries();

  // A chunk that must not be kept or handed out: marked failed, or
  // incomplete with its error flag set.
  static bool IsFailed(Chunk& chunk);

 private:
  std::string name_;
  size_t capacity_;
  std::mutex mutex_;
  lru11::Cache<Chunk> chunks_;  // guarded by mutex_

  struct Lookup {
    bool hit;
    int64_t timeNs;
  };
  std::mutex windowMutex_;
  std::deque<Lookup> window_;  // guarded by windowMutex_
  size_t windowSize_;
  int64_t windowSeconds_;
  uint64_t windowHits_ = 0;
  uint64_t totalHits_ = 0;
  uint64_t totalLookups_ = 0;
};

class ColdCacheRegistry {
 public:
  static ColdCacheRegistry& Inst();
  // The object's shared cold cache; empty while cold caching is off.
  std::shared_ptr<ColdCache> GetOrCreate(const RemoteObjectInfo& info);
  // Drops the object's cold cache and cancels its chunks in progress.
  void Remove(const std::string& name);
  // The cache GetOrCreate gives for the object shown as name.
  void AttachForTesting(const std::string& name, std::shared_ptr<ColdCache> cache);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ColdCache>> caches_;  // by display name; guarded by mutex_
};
