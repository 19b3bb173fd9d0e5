#include "cache/ColdCache.h"

#include "common/CloudLog.h"

ColdCache::ColdCache(uint64_t chunkSize, size_t capacity, std::string name, size_t windowSize, int64_t windowSeconds)
    : chunkSize(chunkSize),
      name_(std::move(name)),
      capacity_(capacity),
      chunks_(capacity),
      windowSize_(windowSize),
      windowSeconds_(windowSeconds) {
  // A chunk pushed out of the cold cache is gone for good: stop its download.
  chunks_.SetEvictionCallback([](const std::shared_ptr<Chunk>& chunk) { chunk->Cancel(); });
}

bool ColdCache::IsFailed(Chunk& chunk) {
  if (chunk.HasFailed()) return true;
  auto handler = chunk.GetErrorHandler();
  return handler && handler->HasError() && !chunk.IsComplete();
}

void ColdCache::InsertChunk(uint64_t index, std::shared_ptr<Chunk> chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ == 0 || IsFailed(*chunk)) return;
  if (auto existing = chunks_.TryGetAndTouch(index); existing && existing != chunk) {
    bool keepExisting = existing->IsComplete() != chunk->IsComplete()
                            ? existing->IsComplete()
                            : existing->GetLength() >= chunk->GetLength();
    if (keepExisting) {
      chunk->Cancel();
      return;
    }
    existing->Cancel();
  }
  chunks_.Put(index, std::move(chunk));
}

void ColdCache::InsertChunks(const std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>>& chunks) {
  for (const auto& [index, chunk] : chunks) InsertChunk(index, chunk);
}

std::shared_ptr<Chunk> ColdCache::Promote(uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (capacity_ == 0 || !chunks_.Contains(index)) return nullptr;
  std::shared_ptr<Chunk> chunk = chunks_.TryGetAndTouch(index);
  if (IsFailed(*chunk)) {
    CloudLogPrintf(LOG_WARNING,
                   "[ColdCache] Attempted to promote failed chunk at index %lu for %s - keeping in cold cache only",
                   static_cast<unsigned long>(index), name_.c_str());
    return nullptr;
  }
  // Taken out without the eviction hook: the chunk lives on in the main cache.
  std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>> rest;
  chunks_.ForEach([&](uint64_t key, const std::shared_ptr<Chunk>& value) {
    if (key != index) rest.emplace_back(key, value);
  });
  chunks_.Clear();
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) chunks_.Put(it->first, std::move(it->second));
  if (!chunk->IsComplete())
    CloudLogPrintf(LOG_DEBUG,
                   "[ColdCache] Promoting incomplete chunk at index %lu for %s to hot cache (still downloading)",
                   static_cast<unsigned long>(index), name_.c_str());
  return chunk;
}

std::shared_ptr<Chunk> ColdCache::Peek(uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!chunks_.Contains(index)) return nullptr;
  return chunks_.TryGetAndTouch(index);
}

bool ColdCache::Contains(uint64_t offset) {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_ != 0 && chunks_.Contains(offset / chunkSize);
}

size_t ColdCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return chunks_.Size();
}

void ColdCache::CancelIncomplete() {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.ForEach([](uint64_t, const std::shared_ptr<Chunk>& chunk) {
    if (!chunk->IsComplete()) chunk->Cancel();
  });
}

void ColdCache::RecordLookup(bool hit) {
  std::lock_guard<std::mutex> lock(windowMutex_);
  int64_t now = Chunk::NowNs();
  while (!window_.empty() &&
         (window_.size() > windowSize_ || (now - window_.front().timeNs) / 1000000000 > windowSeconds_)) {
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

ColdCacheRegistry& ColdCacheRegistry::Inst() {
  static ColdCacheRegistry registry;
  return registry;
}

std::shared_ptr<ColdCache> ColdCacheRegistry::GetOrCreate(const RemoteObjectInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = caches_.find(info.GetName());
  return found == caches_.end() ? nullptr : found->second;
}

void ColdCacheRegistry::Remove(const std::string& name) {
  std::shared_ptr<ColdCache> cache;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = caches_.find(name);
    if (found == caches_.end()) return;
    cache = std::move(found->second);
    caches_.erase(found);
  }
  cache->CancelIncomplete();
}

void ColdCacheRegistry::AttachForTesting(const std::string& name, std::shared_ptr<ColdCache> cache) {
  std::lock_guard<std::mutex> lock(mutex_);
  caches_[name] = std::move(cache);
}
