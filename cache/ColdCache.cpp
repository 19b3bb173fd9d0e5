#include "cache/ColdCache.h"

#include <cmath>

#include "common/CloudLog.h"
#include "common/ReaderSettings.h"

ColdCacheWindow ColdCacheWindow::FromEnvironment() {
  ColdCacheWindow window;
  window.size = static_cast<size_t>(GetColdWindowSize());
  window.seconds = GetColdWindowSeconds();
  window.warmUpSeconds = GetColdWarmUpSeconds();
  window.warmUpLookups = GetColdWarmUpLookups();
  return window;
}

ColdCache::ColdCache(uint64_t chunkSize, size_t capacity, std::string name, ColdCacheWindow window)
    : chunkSize(chunkSize),
      name_(std::move(name)),
      capacity_(capacity),
      chunks_(capacity),
      windowSettings_(window),
      createdNs_(Chunk::NowNs()) {
  // A chunk pushed out of the cold cache is gone for good: stop its
  // download. A complete one's bytes went to the disk cache when its fetch
  // ended, under the version its own open read.
  chunks_.SetEvictionCallback([](const std::shared_ptr<Chunk>& chunk) { chunk->Cancel(); });
}

ColdCache::~ColdCache() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Cancelled, not failed: a reader that promoted nothing yet may share the
  // chunk's handler, and a failure there would fail its reads too.
  size_t cancelled = 0;
  chunks_.ForEach([&](uint64_t, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk->IsComplete() && !chunk->HasFailed() && chunk->IsUsable() && chunk->Cancel()) ++cancelled;
  });
  if (cancelled > 0)
    CloudLogPrintf(LOG_DEBUG, "[ColdCache] Canceled %zu in-progress chunks during cold cache destruction for %s",
                   cancelled, name_.c_str());
  chunks_.Clear();
}

bool ColdCache::IsFailed(Chunk& chunk) {
  if (chunk.HasFailed()) return true;
  auto handler = chunk.GetErrorHandler();
  return handler && handler->HasError() && !chunk.IsComplete();
}

void ColdCache::InsertChunk(uint64_t index, std::shared_ptr<Chunk> chunk) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capacity_ == 0 || IsFailed(*chunk)) return;
  if (auto existing = chunks_.TryGetAndTouch(index); existing && existing != chunk) {
    bool keepExisting = existing->IsComplete() != chunk->IsComplete()
                            ? existing->IsComplete()
                            : existing->IsComplete() || existing->CoveredBytes() >= chunk->CoveredBytes();
    // The loser is cancelled, not failed: a reader may still hold it.
    if (keepExisting) {
      chunk->Cancel();
      return;
    }
    existing->Cancel();
  }
  chunks_.Put(index, std::move(chunk));
}

void ColdCache::InsertChunks(const std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>>& chunks) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [index, chunk] : chunks) InsertChunk(index, chunk);
}

std::shared_ptr<Chunk> ColdCache::Promote(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (capacity_ == 0) return nullptr;
  std::shared_ptr<Chunk> chunk = chunks_.TryGetAndTouch(index);
  if (!chunk) return nullptr;
  if (IsFailed(*chunk)) {
    CloudLogPrintf(LOG_WARNING,
                   "[ColdCache] Attempted to promote failed chunk at index %lu for %s - keeping in cold cache only",
                   static_cast<unsigned long>(index), name_.c_str());
    return nullptr;
  }
  // Taken out without the eviction hook: the chunk lives on in the main cache.
  (void)chunks_.Remove(index);
  if (!chunk->IsComplete())
    CloudLogPrintf(LOG_DEBUG,
                   "[ColdCache] Promoting incomplete chunk at index %lu for %s to hot cache (still downloading)",
                   static_cast<unsigned long>(index), name_.c_str());
  return chunk;
}

std::shared_ptr<Chunk> ColdCache::Peek(uint64_t index) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return chunks_.TryGetAndTouch(index);
}

bool ColdCache::Contains(uint64_t offset) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return capacity_ != 0 && chunks_.Contains(offset / chunkSize);
}

size_t ColdCache::Size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return chunks_.Size();
}

void ColdCache::EvictAll() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  (void)chunks_.EvictOldest(chunks_.Size());
}

size_t ColdCache::Capacity() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return capacity_;
}

void ColdCache::SetCapacity(size_t capacity) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  capacity_ = capacity;
  // The container's 0 means no limit; here it means nothing is kept.
  chunks_.SetMaxSize(capacity);
  if (chunks_.Size() > capacity) (void)chunks_.EvictOldest(chunks_.Size() - capacity);
}

void ColdCache::RecordLookup(bool hit) {
  std::lock_guard<std::mutex> lock(windowMutex_);
  int64_t now = Chunk::NowNs();
  while (!window_.empty() && (window_.size() > windowSettings_.size ||
                              (now - window_.front().timeNs) / 1000000000 > windowSettings_.seconds)) {
    if (window_.front().hit) --windowHits_;
    window_.pop_front();
  }
  window_.push_back({hit, now});
  if (hit) {
    ++windowHits_;
    ++totalHits_;
  }
  ++totalLookups_;
}

uint64_t ColdCache::TotalHits() {
  std::lock_guard<std::mutex> lock(windowMutex_);
  return totalHits_;
}

uint64_t ColdCache::TotalLookups() {
  std::lock_guard<std::mutex> lock(windowMutex_);
  return totalLookups_;
}

size_t ColdCache::WindowEntries() {
  std::lock_guard<std::mutex> lock(windowMutex_);
  return window_.size();
}

int ColdCache::HitRateScore() {
  std::lock_guard<std::mutex> lock(windowMutex_);
  int64_t ageSeconds = (Chunk::NowNs() - createdNs_) / 1000000000;
  if (ageSeconds < windowSettings_.warmUpSeconds || window_.size() < windowSettings_.warmUpLookups) return 100;
  if (window_.empty()) return 0;
  return static_cast<int>(static_cast<double>(windowHits_) / static_cast<double>(window_.size()) * 100.0);
}

ColdCacheRegistry::ColdCacheRegistry(uint64_t budget, uint64_t chunkSize, ColdCacheWindow window)
    : budget_(budget), chunkSize_(chunkSize), window_(window), free_(budget) {}

ColdCacheRegistry& ColdCacheRegistry::Inst() {
  static ColdCacheRegistry registry(GetColdCacheBudget(), GetDownloadChunkSize(), ColdCacheWindow::FromEnvironment());
  return registry;
}

std::shared_ptr<ColdCache> ColdCacheRegistry::GetOrCreate(const RemoteObjectInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string name = info.GetName();
  auto found = caches_.find(name);
  if (found != caches_.end()) return found->second.cache;
  uint64_t capacity = Allocate(info.size);
  if (capacity == 0) return nullptr;
  auto cache = std::make_shared<ColdCache>(chunkSize_, capacity, name, window_);
  caches_[name] = {cache, capacity};
  return cache;
}

uint64_t ColdCacheRegistry::Allocate(uint64_t size) {
  if (size == 0 || budget_ == 0 || chunkSize_ == 0) return 0;
  auto chunks = static_cast<uint64_t>(std::ceil(static_cast<double>(size) / static_cast<double>(chunkSize_)));
  uint64_t needed = std::min(budget_, chunks);
  if (needed > free_) Reclaim(needed - free_);
  needed = std::min(needed, free_);
  free_ -= needed;
  allocated_ += needed;
  return needed;
}

void ColdCacheRegistry::Reclaim(uint64_t need) {
  if (caches_.empty()) return;
  const uint64_t pool = allocated_ > need ? allocated_ - need : 0;
  // One pass of scores: a lookup recorded in between cannot push the new
  // shares past the pool.
  std::vector<int> scores;
  uint64_t total = 0;
  for (auto& [name, entry] : caches_) {
    scores.push_back(entry.cache->HitRateScore());
    total += static_cast<uint64_t>(scores.back());
  }
  uint64_t sum = 0;
  size_t i = 0;
  for (auto& [name, entry] : caches_) {
    uint64_t share = total > 0 ? static_cast<uint64_t>(static_cast<double>(scores[i]) / static_cast<double>(total) *
                                                       static_cast<double>(pool))
                               : pool / caches_.size();
    ++i;
    entry.cache->SetCapacity(share);
    entry.share = share;
    sum += share;
  }
  free_ += allocated_ - sum;
  allocated_ = sum;
}

void ColdCacheRegistry::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = caches_.find(name);
  if (found == caches_.end()) return;
  found->second.cache->EvictAll();
  // Its slots are free again: kept booked, they would be lost to every
  // later object once no other cache is left to take them back from.
  free_ += found->second.share;
  allocated_ -= found->second.share;
  caches_.erase(found);
}

void ColdCacheRegistry::AttachForTesting(const std::string& name, std::shared_ptr<ColdCache> cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  caches_[name] = {std::move(cache), 0};
}

uint64_t ColdCacheRegistry::Free() {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_;
}

uint64_t ColdCacheRegistry::Allocated() {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocated_;
}
