// IntervalCache<Client>: the chunk cache of one interleaved reader. Its
// read-ahead streams (RemoteDataSegment) ask it to schedule the chunk that
// holds an offset (Fill); each chunk is fetched by one task on its pool, or
// taken over from the object's cold cache without copying. Reads copy out
// of its own chunk, else a cold-cache chunk, else the disk cache. Chunks
// leave for the cold cache once read to their end, once idle after being
// mostly read, or once far behind the reads; complete ones also when the
// cache goes. A window of recent read positions (ReadTracker) tells how
// fast the reads advance.
//
// Every chunk it creates shares one stream error handler, so one failed
// download makes them all fail their reads; a chunk that leaves for the
// cold cache gets a handler of its own first.
//
// Any thread. Lock order: the cache mutex, then the cold cache's, then a
// chunk's locks, then the tracker's. Reads wait for bytes without the
// cache mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cache/ColdCache.h"
#include "cache/DiskCache.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"
#include "common/ReaderSettings.h"
#include "common/ThreadPool.h"
#include "read/Chunk.h"
#include "read/ChunkFetcher.h"
#include "read/IntervalTree.h"
#include "read/ReaderStats.h"
#include "read/RemoteObjectInfo.h"
#include "read/TrackedChunk.h"
#include "readers/CacheTiers.h"
#include "readers/ReadSettings.h"
#include "readers/ReaderClock.h"
#include "readers/ReaderCloud.h"
#include "readers/ThreadPoolWrapper.h"

// The qualified name of a method of a class template, with its template
// argument spelled out ("IntervalCache<S3Client>::Fill"), from the
// compiler's pretty-function text of that method.
std::string TemplateMethodName(const char* prettyText, const char* method);

// The last tracked read positions, oldest first, and how far they advanced
// in all. A position never moves backwards: one below the last is tracked
// as the last again, with advance 0.
class ReadTracker {
 public:
  ReadTracker(uint32_t capacity, uint64_t start) : capacity_(capacity), last_(start) {}

  // True once the kept advances add up to more than 256 MiB.
  bool Track(uint64_t position);
  // The smallest kept position; 0 with none.
  uint64_t Smallest();
  uint64_t Span();
  void Reset(uint64_t position);

 private:
  std::mutex mutex_;
  std::deque<std::pair<uint64_t, uint64_t>> entries_;  // (position, advance); guarded by mutex_
  std::set<uint64_t> positions_;                        // guarded by mutex_
  const uint32_t capacity_;
  uint64_t span_ = 0;  // guarded by mutex_
  uint64_t last_;      // guarded by mutex_
};

// Reads whose kept advances stay within this many bytes are a narrow window.
inline constexpr uint64_t kReadSpanLimit = 268435456;

template <class Client>
class IntervalCache {
 public:
  using RangeTree = Intervals::IntervalTree<unsigned long, unsigned long>;

  // poolWrapper may be empty; only a cloud that runs on the stream's shared
  // pool uses it. coldCache may be empty. label names the reader in the
  // statistics line.
  IntervalCache(uint64_t threads, std::shared_ptr<Client>& client, const RemoteObjectInfo& info,
                const std::shared_ptr<ThreadPoolWrapper>& poolWrapper, DownloadTokens* tokens, uint64_t startOffset,
                std::shared_ptr<ColdCache> coldCache, const std::string& label)
      : info_(&info),
        client_(&client),
        chunkSize_(GetDownloadChunkSize()),
        threads_(threads),
        lastScheduled_(startOffset),
        lowOffset_(startOffset),
        tokens_(tokens),
        lastSweepNs_(ReaderNowNs()),
        tracker_(static_cast<uint32_t>(TrackerSize()), startOffset),
        gcThreshold_(GcThreshold()),
        coldCache_(std::move(coldCache)) {
    if (GetEnv("TAVO_CACHE_STATS") != nullptr) stats_ = std::make_shared<ReaderStats>(label, info.GetName());
    errorHandler_ = ReaderCloud<Client>::MakeErrorHandler();
    if (ReaderCloud<Client>::kUsesSharedPool && poolWrapper && poolWrapper->Pool()) {
      pool_ = poolWrapper->Pool();
      sharedPool_ = true;
    } else {
      pool_ = ReaderCloud<Client>::MakePool(ReaderCloud<Client>::kIntervalPool, static_cast<int64_t>(threads_));
    }
  }

  ~IntervalCache() {
    if (stats_) stats_->Print();
    errorHandler_->SetError();
    if (ReaderCloud<Client>::kStopPoolOnError && !sharedPool_) pool_->Stop(true);
    FlushCompleteChunks();
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    chunks_.clear();
    pendingRanges_.clear();
  }

  IntervalCache(const IntervalCache&) = delete;
  IntervalCache& operator=(const IntervalCache&) = delete;

  // Makes sure the chunk holding offset is cached or on its way; length
  // becomes that chunk's length. The chunk's last byte when this call put
  // it into the cache (scheduled, or taken from the cold cache); nothing
  // when it was there already. Throws when the pool is stopping.
  std::optional<uint64_t> Fill(uint64_t offset, uint64_t& length, bool prefetch) {
    static const std::string method = TemplateMethodName(__PRETTY_FUNCTION__, "Fill");
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uint64_t index = offset / chunkSize_;
    uint64_t start = index * chunkSize_;
    uint64_t size = info_->size;
    length = start + chunkSize_ <= size ? chunkSize_ : size - start;
    std::string name = info_->GetName();
    if (chunks_.count(index) != 0) {
      CloudLogPrintf(LOG_DEBUG, "[%s] %s Chunk already exists (%lu) -  (offset: %lu, length: %lu)", name.c_str(),
                     method.c_str(), static_cast<unsigned long>(index), static_cast<unsigned long>(offset),
                     static_cast<unsigned long>(length));
      return std::nullopt;
    }
    uint64_t last = start + length - 1;
    RaiseLastScheduled(last);
    std::shared_ptr<Chunk> chunk = PromoteForFill(start, index, name);
    if (chunk) {
      if (prefetch) chunk->SetPrefetched(true);
      last = std::min(chunk->GetOffset() + chunk->GetLength(), size) - 1;
    } else {
      chunk = newChunk(start, length, errorHandler_);
      if (prefetch) chunk->SetPrefetched(true);
      last = std::min(chunk->GetOffset() + chunk->GetLength(), size) - 1;
      std::string range = "bytes=" + std::to_string(start) + "-" + std::to_string(last);
      CloudLogPrintf(LOG_DEBUG, "[%s: %s] Scheduled Chunk %llu: %s", method.c_str(),
                     (info_->Bucket() + "/" + info_->ObjectKey()).c_str(), static_cast<unsigned long long>(chunk->Id()),
                     range.c_str());
      std::shared_ptr<Client> client = *client_;
      RemoteObjectInfo info = *info_;
      (void)pool_->enqueueWithStartTime(ThreadPool::TimePoint{}, [chunk, info, client] {
        FetchChunkThroughCaches<Client>(chunk, info, client, nullptr);
      });
    }
    if (chunks_.empty()) SetLowIndex(index);
    std::shared_ptr<Chunk> entry;
    if (chunk->GetKind() == Chunk::kTracked) {
      // A chunk this cache once gave to the cold cache, back again.
      static_cast<TrackedChunk&>(*chunk).Touch();
      chunk->ClearCoveredRanges();
      entry = chunk;
    } else {
      entry = std::make_shared<TrackedChunk>(chunk);
    }
    chunks_.emplace(index, entry);
    auto pending = pendingRanges_.find(index);
    if (pending != pendingRanges_.end()) {
      chunk->MergeCoveredRanges(*pending->second);
      pendingRanges_.erase(pending);
    }
    chunkTokens_ += 1;
    return last;
  }

  std::shared_ptr<Chunk> newChunk(uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler) {
    return ReaderCloud<Client>::MakeChunk(nextChunkId_++, offset, length, std::move(handler));
  }

  // Bytes copied (> 0); 0 when the chunk had nothing to give; -1 on a
  // chunk read error; -2 when no tier holds the bytes and offset is at or
  // below the furthest scheduled byte (the chunk was purged), -3 above it.
  int64_t Read(char* buffer, uint64_t index, uint64_t offset, uint64_t length, bool blocking) {
    std::shared_ptr<Chunk> chunk = GetChunk(index);
    if (chunk) {
      chunk->SetCacheLevel(Chunk::kMainCache);
    } else {
      chunk = LookupColdCache(index, offset, length);
    }
    if (!chunk) {
      int64_t n = ReadFromDiskCache(buffer, offset, length);
      if (n > 0) {
        bytesServed_ += static_cast<uint64_t>(n);
        if (stats_) stats_->RecordRead(Chunk::kDiskCache, Chunk::kFromDiskCache, static_cast<uint64_t>(n), false);
        return n;
      }
      return offset <= lastScheduled_.load() ? -2 : -3;
    }
    int64_t n;
    if (blocking) {
      uint64_t chunkEnd = chunk->GetOffset() + chunk->GetLength();
      length = offset + length > chunkEnd ? (offset < chunkEnd ? chunkEnd - offset : 0) : length;
      n = chunk->BlockingRead(buffer, offset, length);
    } else {
      n = chunk->Read(buffer, offset, length);
    }
    // A blocking read gives nothing only when the chunk's download failed
    // (it has handed out what it held): a read error, not a wait.
    if (n < 0 || (n == 0 && blocking && length > 0 && chunk->HasFailed())) return -1;
    if (n == 0) return 0;
    bytesServed_ += static_cast<uint64_t>(n);
    if (stats_) CountRead(*chunk, static_cast<uint64_t>(n));
    return n;
  }

  int64_t ReadAt(char* buffer, uint64_t offset, uint64_t length) {
    return Read(buffer, ChunkIndex(offset), offset, length, true);
  }

  uint64_t ChunkIndex(uint64_t offset) const { return offset / chunkSize_; }
  uint64_t ChunkSize() const { return chunkSize_; }

  // -1 below the furthest scheduled byte, else how many chunks past it.
  int64_t ChunksPastScheduled(uint64_t offset) const {
    uint64_t last = lastScheduled_.load();
    if (offset < last) return -1;
    return static_cast<int64_t>(ChunkIndex(offset)) - static_cast<int64_t>(ChunkIndex(last));
  }

  // Tokens given back for chunk index: 0 unless it has now been read to its
  // end; then it leaves for the cold cache and the result is 1, or 2 when
  // it also took one of the stream's available tokens.
  uint64_t ReleaseIfCovered(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = chunks_.find(index);
    if (it == chunks_.end()) return 0;
    const std::shared_ptr<Chunk>& wrapped = static_cast<TrackedChunk&>(*it->second).Wrapped();
    if (wrapped->CoveredBytes() != wrapped->GetLength()) return 0;
    EvictChunk(index);
    chunkTokens_ -= 1;
    if (index == lowIndex_ && !chunks_.empty()) SetLowIndex(chunks_.begin()->first);
    uint64_t available = tokens_->available.load();
    while (available > 0)
      if (tokens_->available.compare_exchange_weak(available, available - 1)) return 2;
    return 1;
  }

  // Bytes the program consumed by another path, recorded against their
  // chunks; those not cached yet wait for their chunk's Fill.
  void MarkConsumed(uint64_t offset, uint64_t length) {
    if (length == 0) return;
    uint64_t first = ChunkIndex(offset), last = ChunkIndex(offset + length - 1);
    uint64_t end = offset + length;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (uint64_t i = first; i <= last; ++i) {
      uint64_t pieceStart = i == first ? offset : i * chunkSize_;
      uint64_t pieceEnd = std::min(end, (i + 1) * chunkSize_);
      auto it = chunks_.find(i);
      if (it != chunks_.end()) {
        it->second->AddCoveredRange(pieceStart, pieceEnd - pieceStart);
        continue;
      }
      std::shared_ptr<RangeTree>& tree = pendingRanges_[i];
      if (!tree) tree = std::make_shared<RangeTree>();
      tree->Insert({pieceStart, pieceEnd, 0});
    }
  }

  // Idle, mostly read chunks leave for the cold cache: idle at least 500
  // ms and covered above 1 - idleMs / 3000. Looks at most once per 100 ms;
  // maxEvictions 0 is no limit.
  uint64_t CollectGarbage(uint64_t maxEvictions) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    int64_t now = ReaderNowNs();
    if (now - lastSweepNs_ < kSweepIntervalNs) return 0;
    lastSweepNs_ = now;
    std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>> leaving;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      if (maxEvictions != 0 && leaving.size() >= maxEvictions) break;
      int64_t idle = now - static_cast<TrackedChunk&>(*it->second).LastAccessNs();
      double threshold = 1.0 - static_cast<double>(idle / 1000000) / 3000.0;
      if (idle >= kIdleMinimumNs && it->second->GetCoverage() > threshold) {
        leaving.emplace_back(it->first, it->second);
        it = chunks_.erase(it);
      } else {
        ++it;
      }
    }
    return HandOver(leaving);
  }

  // Evicts every chunk more than one chunk below the chunk of offset.
  uint64_t EvictBelow(uint64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lastSweepNs_ = ReaderNowNs();
    uint64_t bound = ChunkIndex(offset);
    std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>> leaving;
    for (auto it = chunks_.begin(); it != chunks_.end() && it->first + 1 < bound;) {
      leaving.emplace_back(it->first, it->second);
      it = chunks_.erase(it);
    }
    return HandOver(leaving);
  }

  // Keeps chunks back to the garbage threshold behind the oldest of the
  // tracked read positions.
  uint64_t EvictBehindWindow() {
    uint64_t smallest = tracker_.Smallest();
    if (smallest > lowOffset_.load() + gcThreshold_) return EvictBelow(smallest - gcThreshold_);
    return 0;
  }
  uint64_t TrackAndEvict(uint64_t position) {
    tracker_.Track(position);
    return EvictBehindWindow();
  }
  bool IsReadSpanSmall() { return tracker_.Span() <= kReadSpanLimit; }
  ReadTracker& Tracker() { return tracker_; }

  // The cache's bookkeeping back to offset (a reader's fresh start); the
  // cached chunks stay.
  void Reset(uint64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    lastScheduled_ = offset;
    lowOffset_ = offset;
    tracker_.Reset(offset);
    pendingRanges_.clear();
    lowIndex_ = offset / chunkSize_;
  }

  // One chunk to the cold cache (dropped without one), out of the cache.
  void EvictChunk(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = chunks_.find(index);
    if (it == chunks_.end()) return;
    std::shared_ptr<Chunk> entry = it->second;
    chunks_.erase(it);
    if (coldCache_) {
      PrepareForColdCache(*entry);
      coldCache_->InsertChunk(index, entry);
    }
  }

  void SetLowIndex(uint64_t index) {
    lowIndex_ = index;
    lowOffset_ = index * chunkSize_;
  }

  // The cold cache's chunk of index, left there; counted as a lookup.
  std::shared_ptr<Chunk> LookupColdCache(uint64_t index, uint64_t offset, uint64_t length) {
    if (!coldCache_) return nullptr;
    std::shared_ptr<Chunk> chunk = coldCache_->Peek(index);
    CloudLogPrintf(LOG_DEV, chunk ? "[%s] Cold cache hit : %lu, @ %lu)" : "[%s] Cold cache miss : %lu, @ %lu)",
                   info_->GetName().c_str(), static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
    coldCache_->RecordLookup(chunk != nullptr);
    if (chunk && chunk->GetCacheLevel() == Chunk::kColdCache) coldCache_->RecordLookup(true);
    return chunk;
  }

  // Bytes of the object's disk cache; -1 when it is off or lacks them.
  int64_t ReadFromDiskCache(char* buffer, uint64_t offset, uint64_t length) {
    std::weak_ptr<DiskCache> weak = LiveDiskCache(*info_);
    std::shared_ptr<DiskCache> disk = weak.lock();
    if (!disk) return -1;
    int64_t n = disk->Read(buffer, offset, length);
    if (n <= 0) return -1;
    CloudLogPrintf(LOG_DEV, "[%s] Disk cache hit in Read() : %lu, @ %lu)", info_->GetName().c_str(),
                   static_cast<unsigned long>(length), static_cast<unsigned long>(offset));
    return n;
  }

  // Complete chunks to the cold cache, at the end of the cache's life.
  void FlushCompleteChunks() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!coldCache_) return;
    std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>> leaving;
    for (auto it = chunks_.begin(); it != chunks_.end();) {
      if (!it->second->IsComplete()) {
        ++it;
        continue;
      }
      it->second->SetCacheLevel(Chunk::kColdCache);
      it->second->ResetErrorHandler();
      it->second->ClearCancel();
      if (CloudLogIsEnabled(LOG_DEBUG))
        CloudLogPrintf(LOG_DEBUG, "IntervalCache: Flushing complete chunk %llu to cold cache",
                       static_cast<unsigned long long>(it->first));
      leaving.emplace_back(it->first, it->second);
      it = chunks_.erase(it);
    }
    if (!leaving.empty()) coldCache_->InsertChunks(leaving);
  }

  // Every chunk's downloads stop and their reads fail.
  void SetError() {
    errorHandler_->SetError();
    if (ReaderCloud<Client>::kStopPoolOnError && !sharedPool_) pool_->Stop(true);
  }
  bool HasError() const { return errorHandler_->HasError(); }

  std::shared_ptr<Chunk> GetChunk(uint64_t index) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = chunks_.find(index);
    return it == chunks_.end() ? nullptr : it->second;
  }
  uint64_t GetChunkCount() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return chunks_.size();
  }
  int64_t GetChunkTokens() const { return chunkTokens_.load(); }
  uint64_t GetBytesServed() const { return bytesServed_.load(); }
  uint64_t LastScheduled() const { return lastScheduled_.load(); }
  uint64_t LowOffset() const { return lowOffset_.load(); }
  bool KeepsStatistics() const { return stats_ != nullptr; }

  uint64_t TakeReturnedTokens() { return tokens_->returned.exchange(0); }
  void ReturnTokens(uint64_t n) { tokens_->returned += n; }
  DownloadTokens* Tokens() const { return tokens_; }

  void RecordCloudRead(uint64_t n) {
    if (stats_) stats_->RecordRead(Chunk::kCloudLevel, Chunk::kFromCloud, n, false);
  }

  std::string Dump() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::ostringstream out;
    out << "IC  size: " << chunks_.size() << "  cTokens: " << chunkTokens_.load()
        << "  LO: " << lastScheduled_.load() << "\n";
    int64_t now = ReaderNowNs();
    for (const auto& [index, entry] : chunks_) {
      const std::shared_ptr<Chunk>& wrapped = static_cast<TrackedChunk&>(*entry).Wrapped();
      bool completed = entry->IsComplete();
      int64_t created = entry->StartTimeNs();
      out << "{" << index << "}" << "  id: " << entry->Id() << "  started: " << wrapped->IsStarted()
          << "  completed: " << completed << "  [" << entry->GetOffset() << "," << entry->GetLength() << "]"
          << "  available: " << wrapped->GetAvailableBytes() << " Bytes" << "  cancelled: " << entry->IsCancelled()
          << "  alive: " << (now - created) / 1000000 << "ms"
          << "  transfer: " << (completed ? (wrapped->EndTimeNs() - created) / 1000000 : 0) << "ms"
          << "  coverage: " << entry->GetCoverage() << "  ** " << entry->CoveredRangesToString() << "\n";
    }
    return out.str();
  }

 private:
  static constexpr int64_t kSweepIntervalNs = 100000000;
  static constexpr int64_t kIdleMinimumNs = 500000000;

  static int32_t TrackerSize() {
    static const int32_t size = GetTrackerSize();
    return size;
  }
  static uint64_t GcThreshold() {
    static const uint64_t threshold = GetGcThreshold();
    return threshold;
  }

  void RaiseLastScheduled(uint64_t last) {
    uint64_t seen = lastScheduled_.load();
    while (seen < last && !lastScheduled_.compare_exchange_weak(seen, last)) {
    }
  }

  // The cold cache's chunk of the index, when it is complete or still
  // young; an incomplete one joins this cache's stream error.
  std::shared_ptr<Chunk> PromoteForFill(uint64_t start, uint64_t index, const std::string& name) {
    std::shared_ptr<Chunk> chunk = PromoteFromColdCache(coldCache_, start, "IntervalCache", name);
    if (!chunk) return nullptr;
    if (chunk->IsComplete()) {
      CloudLogPrintf(LOG_DEBUG, "[IntervalCache|%s] Promoted complete chunk %lu from cold cache (zero-copy)",
                     name.c_str(), static_cast<unsigned long>(chunk->Id()));
      return chunk;
    }
    chunk->SetErrorHandler(errorHandler_);
    chunk->ClearCancel();
    if (chunk->IsUsable()) {
      CloudLogPrintf(LOG_DEBUG, "[IntervalCache|%s] Promoted incomplete chunk %lu from cold cache (zero-copy)",
                     name.c_str(), static_cast<unsigned long>(chunk->Id()));
      return chunk;
    }
    CloudLogPrintf(LOG_DEBUG, "[IntervalCache|%s] Promoted incomplete chunk %lu (index %lu) not viable - discarding",
                   name.c_str(), static_cast<unsigned long>(chunk->Id()), static_cast<unsigned long>(index));
    return nullptr;
  }

  // A chunk leaving for the cold cache leaves this stream's error behind:
  // a failure here must not fail the cold cache's chunk, nor the reverse.
  static void PrepareForColdCache(Chunk& entry) {
    entry.SetCacheLevel(Chunk::kColdCache);
    if (entry.IsComplete()) {
      entry.ResetErrorHandler();
      entry.ClearCancel();
    } else {
      entry.SetErrorHandler(std::make_shared<QKStreamErrorHandler>());
    }
  }

  // After an eviction sweep (mutex held): the low index follows the
  // chunks that stay, and the evicted ones go to the cold cache.
  uint64_t HandOver(const std::vector<std::pair<uint64_t, std::shared_ptr<Chunk>>>& leaving) {
    if (!chunks_.empty()) SetLowIndex(chunks_.begin()->first);
    if (coldCache_ && !leaving.empty()) {
      for (const auto& item : leaving) PrepareForColdCache(*item.second);
      coldCache_->InsertChunks(leaving);
    }
    return leaving.size();
  }

  void CountRead(Chunk& chunk, uint64_t n) {
    int origin = chunk.GetOrigin();
    bool prefetched = chunk.IsPrefetched();
    if (origin >= Chunk::kFromColdCache && origin <= Chunk::kFromCloud && !chunk.IsFetchCounted()) {
      stats_->RecordFetch(origin, chunk.GetLength(), prefetched);
      chunk.SetFetchCounted(true);
      if (!prefetched) {
        stats_->RecordRead(origin, origin, n, false);
        return;
      }
    }
    stats_->RecordRead(chunk.GetCacheLevel(), origin, n, prefetched);
  }

  const RemoteObjectInfo* info_;
  std::shared_ptr<Client>* client_;
  std::shared_ptr<ThreadPool> pool_;
  bool sharedPool_ = false;
  std::map<uint64_t, std::shared_ptr<Chunk>> chunks_;  // guarded by mutex_; every value a TrackedChunk
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;
  const uint64_t chunkSize_;
  std::atomic<int64_t> chunkTokens_{0};
  const uint64_t threads_;
  std::atomic<uint64_t> lastScheduled_;
  std::atomic<uint64_t> lowOffset_;
  uint64_t lowIndex_ = 0;  // guarded by mutex_
  std::atomic<uint64_t> bytesServed_{0};
  std::atomic<uint64_t> nextChunkId_{0};
  DownloadTokens* tokens_;
  std::unordered_map<uint64_t, std::shared_ptr<RangeTree>> pendingRanges_;  // guarded by mutex_
  int64_t lastSweepNs_;                                                     // guarded by mutex_
  std::recursive_mutex mutex_;
  ReadTracker tracker_;
  const uint64_t gcThreshold_;
  std::shared_ptr<ColdCache> coldCache_;
  std::shared_ptr<ReaderStats> stats_;
};
