// ColdCache: the object's second-tier chunk cache, shared by every reader
// of one object. Chunks that leave a reader's main cache wait here to be
// promoted back (the chunk object itself moves, no bytes are copied); a
// chunk pushed out for room, or by the object's removal, is cancelled (a
// complete one's bytes reached the disk cache when its fetch ended). A hit
// window tells how well the cache serves, which decides its share of the
// budget.
// A failed chunk is never stored and never handed out.
//
// ColdCacheRegistry hands out one cold cache per object and divides the
// process's budget of chunk slots (TAVO_COLD_CACHE, 0 by default: no cold
// caching) among them: a new object takes the slots its size needs, taken
// back from the others by their hit rates when too few are free.
//
// Thread-safe: one mutex over the LRU, a second over the hit window; the
// registry's mutex comes before a cache's.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cache/LruCache.h"
#include "read/Chunk.h"
#include "read/RemoteObjectInfo.h"

// How a cold cache keeps its hit window and how long it counts as new.
struct ColdCacheWindow {
  size_t size = 256;          // lookups kept
  int64_t seconds = 60;       // oldest lookup kept
  int64_t warmUpSeconds = 0;  // younger than this: full score
  uint64_t warmUpLookups = 0;  // fewer lookups in the window: full score

  // TAVO_COLD_SLD_WIN_SZ, TAVO_COLD_SLD_WIN_SEC, TAVO_COLD_CACHE_WARM_UP_TIME
  // and TAVO_COLD_CACHE_WARM_UP_REQ.
  static ColdCacheWindow FromEnvironment();
};

class ColdCache {
 public:
  // capacity in chunks, 0 = off; chunkSize bytes per index.
  ColdCache(uint64_t chunkSize, size_t capacity, std::string name, ColdCacheWindow window = {});
  // Cancels the chunks still downloading (a reader holding one may fetch
  // it again) and drops the rest; nothing goes to the disk cache.
  ~ColdCache();

  // Bytes per index; constant.
  const uint64_t chunkSize;

  // Stores chunk under index; where an entry exists keeps the complete (or
  // else the more read) chunk and cancels the other.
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
  // Pushes every chunk out, as room-making does.
  void EvictAll();

  size_t Capacity();
  // A new capacity; chunks beyond it are pushed out at once.
  void SetCapacity(size_t capacity);

  // One lookup of a reader that returned bytes; hit when it was served by
  // a chunk promoted from here.
  void RecordLookup(bool hit);
  uint64_t TotalHits();
  uint64_t TotalLookups();
  size_t WindowEntries();
  // 0 to 100: the window's hit rate, 100 while the cache is new (younger
  // than the warm-up time or with fewer lookups than the warm-up count).
  int HitRateScore();

  // A chunk that must not be kept or handed out: marked failed, or
  // incomplete with its error flag set.
  static bool IsFailed(Chunk& chunk);

 private:
  std::string name_;
  std::recursive_mutex mutex_;  // InsertChunks holds it across its InsertChunk calls
  size_t capacity_;            // guarded by mutex_
  lru11::Cache<Chunk> chunks_;  // guarded by mutex_

  struct Lookup {
    bool hit;
    int64_t timeNs;
  };
  std::mutex windowMutex_;
  std::deque<Lookup> window_;  // guarded by windowMutex_
  const ColdCacheWindow windowSettings_;
  const int64_t createdNs_;
  uint64_t windowHits_ = 0;
  uint64_t totalHits_ = 0;
  uint64_t totalLookups_ = 0;
};

class ColdCacheRegistry {
 public:
  // budget: chunk slots shared by every cold cache of the registry.
  ColdCacheRegistry(uint64_t budget, uint64_t chunkSize, ColdCacheWindow window);
  // The process's registry over TAVO_COLD_CACHE and the download chunk size.
  static ColdCacheRegistry& Inst();

  // The object's shared cold cache, made with the slots its size needs
  // (at most the budget) when there is none; empty when it would get no
  // slot (no budget, an empty object, or every slot kept by caches that
  // score better).
  std::shared_ptr<ColdCache> GetOrCreate(const RemoteObjectInfo& info);
  // Drops the object's cold cache, pushing its chunks out; its slots are
  // free again.
  void Remove(const std::string& name);
  // The cache GetOrCreate gives for the object shown as name; it books no
  // slot.
  void AttachForTesting(const std::string& name, std::shared_ptr<ColdCache> cache);

  // Slots not given to any cache, and slots given: together the budget.
  uint64_t Free();
  uint64_t Allocated();

 private:
  struct Entry {
    std::shared_ptr<ColdCache> cache;
    uint64_t share = 0;  // the slots booked for it
  };
  // The slots an object of size bytes is given; takes them from free_,
  // first taking slots back from the others when too few are free.
  uint64_t Allocate(uint64_t size);
  // Takes need slots back: what stays allocated is shared by the caches in
  // proportion to their scores (evenly when every score is 0).
  void Reclaim(uint64_t need);

  const uint64_t budget_;
  const uint64_t chunkSize_;
  const ColdCacheWindow window_;
  std::mutex mutex_;
  std::map<std::string, Entry> caches_;  // by display name; guarded by mutex_
  uint64_t free_;                        // guarded by mutex_
  uint64_t allocated_ = 0;               // guarded by mutex_
};
