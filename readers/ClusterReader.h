// ClusterReader<Client>: the chunk-cache reader of one cloud object. Reads
// are served from fixed-size chunks (the process download chunk size, 8 MiB
// by default) kept in an LRU main cache whose capacity follows the access
// pattern; a miss promotes the chunk from the object's cold cache or disk
// cache, else makes it and queues one ranged fetch for the rest of the
// chunk from the offset and one for its start, while the reading thread
// copies bytes out as they arrive. Evicted chunks move to the cold cache
// (or are cancelled without one); inside a hybrid reader it decides when
// the file should go to a sequential reader and hands its chunks over.
//
// Memory: the main cache holds at most TAVO_CLR_CACHE_SZ chunks' worth of
// bytes, however far revisits raise its entry count, and a stream reading
// forward drops the chunks it has left behind (all but the one right
// behind it), so a sequential read holds two or three chunks.
//
// info and client are the owner's: the reader must not outlive them. Any
// number of threads may read at once; `mutex_` (recursive) guards the main
// cache, chunk creation, the tracker and the collection for migration.
// Lock order: `mutex_`, then the eviction history's mutex. Fetch tasks hold
// copies of the info and client, never the reader.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "cache/ColdCache.h"
#include "cache/LruCache.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"
#include "common/ThreadPool.h"
#include "read/AccessPatternTracker.h"
#include "read/ComboChunk.h"
#include "read/ReaderStats.h"
#include "read/RemoteObjectInfo.h"
#include "readers/CacheTiers.h"
#include "readers/CloudReader.h"
#include "readers/ClusterReaderParts.h"
#include "readers/ClusterTunables.h"
#include "readers/RandomReader.h"
#include "readers/ReaderCloud.h"
#include "readers/ReaderStrategySelector.h"
#include "readers/ThreadPoolWrapper.h"
#include "tools/singletons/CallOnce.h"

template <class Client>
class ClusterReader : public CloudReader {
 public:
  using MainCache = lru11::Cache<Chunk>;

  // standalone: built alone by the front end (own pool, no switching);
  // inside a hybrid it runs on the wrapper's pool. coldCache may be empty.
  ClusterReader(int threads, std::shared_ptr<Client>& client, const RemoteObjectInfo& info,
                std::shared_ptr<ColdCache> coldCache, bool standalone, std::shared_ptr<ThreadPoolWrapper> poolWrapper)
      : threads_(threads),
        chunkSize_(GetDownloadChunkSize()),
        budgetBytes_(GetClusterCacheSize() * chunkSize_),
        mainCache_(GetClusterCacheSize(), 0),
        info_(info),
        client_(client),
        // A plain handler on every cloud, whatever the readers of the
        // cloud use otherwise: chunks pass to other readers through the
        // cold cache, and an Azure chunk's download stays linked to the
        // handler it was made with, so this reader's SetError (its close)
        // would stop downloads another reader now waits for. SetError
        // cancels this reader's own downloading chunks one by one instead.
        errorHandler_(std::make_shared<QKStreamErrorHandler>()),
        coverageThreshold_(GetClusterCoverageThreshold()),
        coldCache_(std::move(coldCache)),
        standalone_(standalone),
        poolWrapper_(std::move(poolWrapper)) {
    if (!coldCache_) coldCache_ = ColdCacheRegistry::Inst().GetOrCreate(info_);
    if (GetEnv("TAVO_CACHE_STATS")) stats_ = std::make_shared<ReaderStats>("cluster", info_.GetName());
    if (const char* prefetch = GetEnv("TAVO_CLR_PREFETCH")) {
      prefetchEnabled_ = atoi(prefetch) == 1;
      if (prefetchEnabled_) CloudLogPrintf(LOG_DEBUG, "[ClusterReader] Prefetching enabled (TAVO_CLR_PREFETCH=1)");
    }
    if constexpr (kStartsDownloads<Client>) {
      // A pool of its own, also inside a hybrid: the shared pool's tasks
      // would not give back an in-flight slot.
      ClusterPool own = ReaderCloud<Client>::MakeClusterPool();
      pool_ = std::move(own.pool);
      taskEnded_ = std::move(own.taskEnded);
      ownsPool_ = true;
    } else if (poolWrapper_) {
      pool_ = poolWrapper_->Pool();
      CloudLogPrintf(LOG_DEBUG, "[ClusterReader %s] Using shared thread pool from wrapper", ReaderCloud<Client>::kLabel);
    } else {
      pool_ = std::make_shared<ThreadPool>(ReaderCloud<Client>::kClusterPool, threads_, 1);
      CloudLogPrintf(LOG_DEBUG, "[ClusterReader %s] Created dedicated thread pool", ReaderCloud<Client>::kLabel);
      ownsPool_ = standalone_;
    }
    CloudLogPrintf(LOG_DEBUG, "[%s] New cluster reader: %s", info_.GetName().c_str(), ShortId().c_str());
    evictions_.onRevisit = [this] { GrowMainCache(); };
    evictions_.onOverflow = [this] { ShrinkMainCache(); };
    mainCache_.SetEvictionCallback([this](const std::shared_ptr<Chunk>& chunk) { OnMainCacheEviction(chunk); });
    mainCache_.SetInsertCallback([this](uint64_t index) { evictions_.OnIndexInserted(index); });
    const ClusterTunables& tunables = GetClusterTunables();
    switchEnabled_ = tunables.switchEnabled;
    if (switchEnabled_ && !standalone_) {
      tracker_ = std::make_unique<AccessPatternTracker<MainCache>>(
          mainCache_, tunables.window, tunables.checkFrequency, tunables.strongThreshold, tunables.mediumThreshold,
          tunables.weakThreshold);
      CloudLogPrintf(LOG_DEV, "[ClusterReader] Pattern-based switching heuristic enabled (TAVO_SWITCH=1) for %s",
                     info_.GetName().c_str());
    }
    ReaderStrategySelector::Inst().RegisterReader(this, info_.GetName(), info_.size);
  }

  ~ClusterReader() override {
    try {
      if (stats_) stats_->Print();
      // Every chunk leaves through the eviction hook: to the cold cache, or cancelled.
      mainCache_.EvictOldest(mainCache_.Size());
      mainCache_.Clear();
      ReaderStrategySelector::Inst().DeregisterReader(this);
    } catch (...) {
      // A destructor must not throw; what was not handed over is dropped.
    }
  }

  int64_t DirectRead(char* buffer, uint64_t offset, uint64_t length) override {
    return Read(buffer, offset, length, true);
  }

  // Final: every later read fails. Waiting reads wake at once, since the
  // reader's chunks still downloading are cancelled (not those handed to
  // the cold cache with a handler of their own: other readers may want
  // them); a pool of the reader's own drops its queued fetches.
  void SetError() override {
    errorHandler_->SetError();
    std::vector<std::shared_ptr<Chunk>> downloading;
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      mainCache_.ForEach([&](uint64_t, const std::shared_ptr<Chunk>& chunk) {
        if (!chunk->IsComplete() && chunk->GetErrorHandler() == errorHandler_) downloading.push_back(chunk);
      });
    }
    for (auto& chunk : downloading) chunk->Cancel();
    if (ownsPool_) pool_->Stop(true);
  }

  void SetTransitionOffset(uint64_t offset) override {
    tavo::CallOnce(transitionOnce_, [&] { MigrateToColdCache(offset); });
  }

  uint64_t GetTransitionOffset(uint64_t offset) override {
    if (transitionOffset_ == 0) return 0;
    if (!coldCache_ || transitionOffset_ % coldCache_->chunkSize != 0) return offset;
    return transitionOffset_;
  }

  int GetReaderType() override { return kClusterReaderType; }

  // At most to the end of the chunk that holds offset; a chunk that stays
  // cancelled after one fresh fetch gives way to an exact fetch of the
  // bytes. -1 once the reader is in error (SetError, or a download of its
  // chunks failed).
  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool) override {
    if (HasError()) return -1;
    uint64_t index = ChunkIndexOf(offset);
    for (int attempt = 0;; ++attempt) {
      std::shared_ptr<Chunk> chunk = FindOrMakeChunk(offset, length, index);
      uint64_t end = chunk->GetOffset() + chunk->GetLength();
      uint64_t want = offset + length <= end ? length : end - offset;
      int64_t result = chunk->BlockingRead(buffer, offset, want);
      if (result > 0) {
        if (coldCache_) coldCache_->RecordLookup(chunk->GetCacheLevel() == Chunk::kColdCache);
        if (stats_)
          stats_->RecordRead(chunk->GetCacheLevel(), chunk->GetOrigin(), static_cast<uint64_t>(result),
                             chunk->IsPrefetched());
        UpdatePrefetch(index, static_cast<uint64_t>(result));
        if (std::optional<uint64_t> behind = cursors_.OnRead(offset, static_cast<uint64_t>(result), chunkSize_))
          DropBehind(*behind);
        return result;
      }
      // A failed download sets the shared error: never pass that off as
      // the end of the object.
      if (HasError()) return -1;
      if (!chunk->IsCancelled()) return result;
      CloudLogPrintf(LOG_ACCESS, "[%s|%s] Chunk %llu was cancelled, aborting blocked read!", ShortId().c_str(),
                     info_.GetName().c_str(), static_cast<unsigned long long>(chunk->Id()));
      // The cancelled entry is replaced by a fresh fetch once. Cancelled
      // again while the read waited (many readers' misses push chunks out
      // of the main cache before their bytes arrive), the read takes its
      // own bytes by one exact ranged fetch: a 0 here would end the
      // program's read short in the middle of the object.
      if (attempt > 0) return FetchExactly(buffer, offset, want);
    }
  }

  // Fetches [offset, offset + length) into the combo chunk of its index.
  // True when a new chunk was made and its fetch queued.
  bool PrefetchRegion(uint64_t offset, uint64_t length) {
    if (HasError()) return false;
    uint64_t index = ChunkIndexOf(offset);
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool trace = CloudLogIsEnabled(LOG_TRACE);
    const std::string keyText = info_.ObjectKey();  // composed: the text must outlive the logging below
    const char* key = keyText.c_str();
    auto L = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::shared_ptr<Chunk> made;
    if (std::shared_ptr<Chunk> existing = mainCache_.TryGetAndTouch(index)) {
      if (trace)
        CloudLogPrintf(LOG_TRACE, "[prefetchregion (%llu@%llu)] Chunk %llu already exists in main cache for %s",
                       L(length), L(offset), L(index), key);
      if (auto combo = std::dynamic_pointer_cast<ComboChunk>(existing)) {
        if (trace)
          CloudLogPrintf(LOG_TRACE, "[prefetchregion (%llu@%llu)] Chunk %llu is a ComboChunk for %s; adding new chunk",
                         L(length), L(offset), L(index), key);
        made = newChunk(index, offset, length, errorHandler_);
        (void)combo->AddChunk(made);  // a part at the same offset already fetches these bytes
        KeepWithinBudget();  // the region may have widened the combo
      }
    } else {
      if (trace)
        CloudLogPrintf(LOG_TRACE, "[prefetchregion (%llu@%llu)] Creating new ComboChunk %llu for %s", L(length),
                       L(offset), L(index), key);
      auto combo = std::make_shared<ComboChunk>(index);
      // The reader's error reaches the region from the start.
      combo->SetErrorHandler(errorHandler_);
      made = newChunk(index, offset, length, errorHandler_);
      combo->AddChunk(made);
      PutWithinBudget(index, combo);
    }
    if (made) QueueFetch(made);
    return made != nullptr;
  }

  std::shared_ptr<Chunk> newChunk(uint64_t id, uint64_t offset, std::shared_ptr<QKStreamErrorHandler> handler) {
    return newChunk(id, offset, chunkSize_, std::move(handler));
  }
  std::shared_ptr<Chunk> newChunk(uint64_t id, uint64_t offset, uint64_t length,
                                  std::shared_ptr<QKStreamErrorHandler> handler) {
    return ReaderCloud<Client>::MakeChunk(id, offset, length, std::move(handler));
  }

  bool IsSwitchPossible() const { return switchPossible_; }
  bool HasError() const { return errorHandler_->HasError(); }
  uint64_t ChunkIndexOf(uint64_t offset) const { return offset / chunkSize_; }
  uint64_t ChunkSize() const { return chunkSize_; }
  bool GetTransitionChunkIndex(uint64_t* index) const {
    if (!coldCache_ || transitionOffset_ % coldCache_->chunkSize != 0) return false;
    *index = transitionOffset_ / coldCache_->chunkSize;
    return true;
  }
  // For tests and diagnostics.
  size_t MainCacheCapacity() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mainCache_.GetMaxSize();
  }
  size_t MainCacheSize() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mainCache_.Size();
  }
  // The span of every chunk held, the measure of the budget.
  uint64_t MainCacheBytes() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t held = 0;
    mainCache_.ForEach([&](uint64_t, const std::shared_ptr<Chunk>& chunk) { held += chunk->GetLength(); });
    return held;
  }
  bool InMainCache(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mainCache_.Contains(index);
  }
  std::shared_ptr<Chunk> MainCacheChunk(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return mainCache_.Contains(index) ? mainCache_.TryGetAndTouch(index) : nullptr;
  }
  bool PrefetchEnabled() const { return prefetchEnabled_; }
  bool HasTracker() const { return tracker_ != nullptr; }
  const std::shared_ptr<ThreadPool>& Pool() const { return pool_; }

 private:
  // The bytes by themselves, past the main cache; the fetch's negative
  // result when it fails.
  int64_t FetchExactly(char* buffer, uint64_t offset, uint64_t length) {
    CloudLogPrintf(LOG_ACCESS, "[%s|%s] Reading %llu @ %llu directly", ShortId().c_str(), info_.GetName().c_str(),
                   static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset));
    RandomReader<Client> fetcher(client_, info_, 1);
    return fetcher.Read(buffer, offset, length, true);
  }

  // Steps under `mutex_`: the main cache, the cold and disk caches, else
  // the plan's new chunks; then the switch detection.
  std::shared_ptr<Chunk> FindOrMakeChunk(uint64_t offset, uint64_t length, uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    bool hit = false;
    std::shared_ptr<Chunk> chunk = mainCache_.TryGetAndTouch(index);
    // A cancelled entry serves nothing any more: fetch it anew.
    if (chunk && chunk->Contains(offset) && !chunk->IsCancelled()) {
      hit = true;
    } else if ((chunk = TryGetChunkFromColdCache(offset, index))) {
      PutWithinBudget(index, chunk);
      if (stats_) stats_->RecordFetch(Chunk::kFromColdCache, chunk->GetLength(), chunk->IsPrefetched());
    } else if ((chunk = TryGetChunkFromDiskCache(offset))) {
      PutWithinBudget(index, chunk);
      if (stats_) stats_->RecordFetch(Chunk::kFromDiskCache, chunk->GetLength(), chunk->IsPrefetched());
    } else {
      chunk = MakePlannedChunks(offset, length, index);
    }
    DetectSwitch(index);
    if (hit) chunk->SetCacheLevel(Chunk::kMainCache);
    return chunk;
  }

  std::shared_ptr<Chunk> MakePlannedChunks(uint64_t offset, uint64_t length, uint64_t index) {
    ReaderStrategySelector& selector = ReaderStrategySelector::Inst();
    selector.RecordRead(this, offset, length);
    ReadPlan plan = selector.PlanRead(this, offset, length);
    uint64_t start = plan.leftLength != 0 ? plan.leftOffset : plan.mainOffset;
    CloudLogPrintf(LOG_ACCESS, "[%s|%s] Adding chunk with index %llu [%llu, %llu]", ShortId().c_str(),
                   info_.GetName().c_str(), static_cast<unsigned long long>(index),
                   static_cast<unsigned long long>(start), static_cast<unsigned long long>(start + chunkSize_));
    std::shared_ptr<Chunk> main = newChunk(index, plan.mainOffset, plan.mainLength, errorHandler_);
    QueueFetch(main);
    std::shared_ptr<Chunk> left;
    if (plan.leftLength != 0) {
      left = newChunk(index, plan.leftOffset, plan.leftLength, errorHandler_);
      CloudLogPrintf(LOG_ACCESS, "[%s|%s] Left part with index %ld [%llu, %llu]", ShortId().c_str(),
                     info_.GetName().c_str(), static_cast<long>(index),
                     static_cast<unsigned long long>(plan.leftOffset),
                     static_cast<unsigned long long>(plan.leftLength));
      QueueFetch(left);
    }
    auto combo = std::make_shared<ComboChunk>(index, left, main);
    PutWithinBudget(index, combo);
    if (stats_) stats_->RecordFetch(Chunk::kFromCloud, combo->GetLength(), combo->IsPrefetched());
    for (const auto& [regionOffset, regionLength] : plan.regions) PrefetchRegion(regionOffset, regionLength);
    return combo;
  }

  // Under `mutex_`. Stores the chunk as the most recently used entry, then
  // evicts the least recently used ones until the bytes held fit the
  // budget; the entry just stored always stays.
  void PutWithinBudget(uint64_t index, std::shared_ptr<Chunk> chunk) {
    mainCache_.Put(index, std::move(chunk));
    KeepWithinBudget();
  }

  void KeepWithinBudget() {
    std::vector<uint64_t> lengths;  // most recently used first
    uint64_t held = 0;
    mainCache_.ForEach([&](uint64_t, const std::shared_ptr<Chunk>& chunk) {
      lengths.push_back(chunk->GetLength());
      held += lengths.back();
    });
    while (held > budgetBytes_ && lengths.size() > 1) {
      held -= lengths.back();
      lengths.pop_back();
      (void)mainCache_.EvictOldest(1);
    }
  }

  // A chunk a stream has left behind goes the way of every eviction (to
  // the cold cache, or cancelled) once every byte of it has been read; one
  // with bytes nobody read yet (the stream began inside it, or skipped)
  // stays until the budget pushes it out.
  void DropBehind(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::shared_ptr<Chunk> chunk = mainCache_.Peek(index);
    if (chunk && chunk->GetCoverage() >= 1.0) (void)mainCache_.Evict(index);
  }

  void DetectSwitch(uint64_t index) {
    if (standalone_ || !switchEnabled_ || !tracker_) return;
    tracker_->RecordAccess(index);
    ++trackedRequests_;
    double score = tracker_->CombinedScore();
    const ClusterTunables& tunables = GetClusterTunables();
    if (!prefetchEnabled_ && score >= tunables.mediumThreshold && score < tunables.strongThreshold) {
      prefetchEnabled_ = true;
      CloudLogPrintf(LOG_ACCESS, "[%s|%s] Early prefetch enabled: score=%.2f (medium confidence), requests=%lu",
                     ShortId().c_str(), info_.GetName().c_str(), score,
                     static_cast<unsigned long>(trackedRequests_));
    }
    if (!tracker_->CheckPattern(trackedRequests_)) return;
    switchPossible_ = true;
    uint64_t transition = tracker_->TransitionOffset(chunkSize_);
    CloudLogPrintf(LOG_ACCESS,
                   "[%s|%s] Pattern-based detection triggered: score=%.2f, requests=%lu, transition_offset=%lu",
                   ShortId().c_str(), info_.GetName().c_str(), score, static_cast<unsigned long>(trackedRequests_),
                   static_cast<unsigned long>(transition));
    SetTransitionOffset(transition);
  }

  std::shared_ptr<Chunk> TryGetChunkFromColdCache(uint64_t offset, uint64_t index) {
    std::shared_ptr<Chunk> chunk = PromoteFromColdCache(coldCache_, offset, ShortId(), info_.GetName());
    if (!chunk || chunk->IsComplete()) return chunk;
    chunk->SetErrorHandler(errorHandler_);
    chunk->ClearCancel();
    if (!chunk->IsUsable()) {
      CloudLogPrintf(LOG_DEBUG,
                     "[%s|%s] Promoted incomplete chunk %lu (index %lu) is not viable (ShouldContinue=false) - "
                     "discarding",
                     ShortId().c_str(), info_.GetName().c_str(), static_cast<unsigned long>(chunk->Id()),
                     static_cast<unsigned long>(index));
      return nullptr;
    }
    return chunk;
  }

  std::shared_ptr<Chunk> TryGetChunkFromDiskCache(uint64_t offset) {
    return PromoteFromDiskCache(info_, offset, chunkSize_, ShortId(), info_.GetName(),
                                [this](uint64_t i, uint64_t chunkOffset, uint64_t length) {
                                  return newChunk(i, chunkOffset, length, errorHandler_);
                                });
  }

  // The task holds its own copies of the chunk, info and client.
  void QueueFetch(const std::shared_ptr<Chunk>& chunk) {
    Enqueue(chunk, [chunk, info = info_, client = client_, ended = taskEnded_] {
      FetchAndStoreThen<Client>(chunk, info, client, ended);
    });
  }

  template <class Task>
  void Enqueue(const std::shared_ptr<Chunk>& chunk, Task task) {
    try {
      (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, std::move(task));  // the task keeps the chunk
    } catch (const std::exception& e) {
      // A pool stopped by SetError: the chunk will never arrive.
      CloudLogPrintf(LOG_DEBUG, "[%s|%s] Chunk %lu not queued: %s", ShortId().c_str(), info_.GetName().c_str(),
                     static_cast<unsigned long>(chunk->Id()), e.what());
      chunk->Fail();
    }
  }

  void UpdatePrefetch(uint64_t index, uint64_t bytes) {
    if (!prefetchEnabled_) return;
    PrefetchOrder order = detector_.Update(index, bytes, chunkSize_);
    std::vector<uint64_t> candidates;
    switch (order.kind) {
      case PrefetchOrder::kNone: return;
      case PrefetchOrder::kSequential:
      case PrefetchOrder::kStrided:
        if (order.stride == 0) return;
        for (uint64_t i = 0; i < order.count; ++i) candidates.push_back(order.start + order.stride * i);
        break;
      case PrefetchOrder::kPattern: {
        uint64_t count = std::min(detector_.Depth(), PrefetchDetector::kMaxDepth);
        uint64_t c = order.index;
        for (uint64_t i = 0; i < count; ++i) candidates.push_back(c += order.pattern[i % order.pattern.size()]);
        break;
      }
    }
    Prefetch(candidates);
  }

  // Fetches the candidate chunks the caches do not hold through the cold
  // cache, the disk cache or the cloud; a finished one goes to the cold
  // cache, where a later read promotes it.
  void Prefetch(const std::vector<uint64_t>& candidates) {
    if (!coldCache_ || !prefetchEnabled_) return;
    for (uint64_t c : candidates) {
      uint64_t chunkOffset = c * chunkSize_;
      if (chunkOffset >= info_.size) break;
      {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (mainCache_.Contains(c)) continue;
      }
      if (coldCache_->Contains(chunkOffset)) continue;
      std::shared_ptr<Chunk> chunk = newChunk(c, chunkOffset, errorHandler_);
      chunk->SetPrefetched(true);
      Enqueue(chunk, [chunk, info = info_, client = client_, cold = coldCache_, ended = taskEnded_] {
        FetchChunkThroughCachesThen<Client>(chunk, info, client, cold, [chunk, cold, ended] {
          if (chunk->IsComplete() && !ColdCache::IsFailed(*chunk)) {
            chunk->SetCacheLevel(Chunk::kColdCache);
            cold->InsertChunk(chunk->GetOffset() / cold->chunkSize, chunk);
          }
          ended();
        });
      });
    }
  }

  void GrowMainCache() {
    size_t old = mainCache_.GetMaxSize();
    mainCache_.SetMaxSize(old + 1);
    CloudLogPrintf(LOG_DEBUG, "[ClusterReader] increasing main cache size: %lu -> %lu", static_cast<unsigned long>(old),
                   static_cast<unsigned long>(old + 1));
  }

  void ShrinkMainCache() {
    size_t old = mainCache_.GetMaxSize();
    if (old <= GetClusterCacheSize()) return;
    mainCache_.SetMaxSize(old - 1);
    CloudLogPrintf(LOG_DEBUG, "[ClusterReader] decreasing main cache size: %lu -> %lu", static_cast<unsigned long>(old),
                   static_cast<unsigned long>(old - 1));
  }

  void OnMainCacheEviction(const std::shared_ptr<Chunk>& chunk);
  void MigrateToColdCache(uint64_t offset);
  bool IsIncompatibleWithColdCache(uint64_t index, Chunk& chunk);

  int threads_;
  uint64_t chunkSize_;
  uint64_t budgetBytes_;  // the most bytes the main cache's chunks may span
  std::shared_ptr<ThreadPool> pool_;  // released last: a dedicated pool joins its workers
  bool ownsPool_ = false;             // SetError stops it
  std::function<void()> taskEnded_ = [] {};  // ClusterPool::taskEnded of pool_
  MainCache mainCache_;               // guarded by mutex_
  EvictionHistory evictions_;
  const RemoteObjectInfo& info_;
  std::shared_ptr<Client>& client_;
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;
  std::recursive_mutex mutex_;
  double coverageThreshold_;
  std::atomic<bool> switchPossible_{false};
  tavo::OnceFlag transitionOnce_;
  std::shared_ptr<ColdCache> coldCache_;
  std::shared_ptr<ReaderStats> stats_;
  bool standalone_;
  std::unique_ptr<AccessPatternTracker<MainCache>> tracker_;  // guarded by mutex_
  uint64_t trackedRequests_ = 0;                              // guarded by mutex_
  bool switchEnabled_ = false;
  std::atomic<bool> prefetchEnabled_{false};
  PrefetchDetector detector_;
  StreamCursors cursors_;
  std::shared_ptr<ThreadPoolWrapper> poolWrapper_;
};

#include "readers/ClusterReaderHandOver.h"
