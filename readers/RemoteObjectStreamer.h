// RemoteObjectStreamer<Client>: the read front end of one open cloud file.
// It keeps the stream position, picks the read strategy from the
// environment, makes the one reader of its life on the first read, and
// loops over the reader until a request is complete, the object ends, or
// the reader stops. A failure is -1 with errno EIO (a partial Read keeps
// its bytes): a reader in error stays there, so a retry cannot succeed.
//
// The owning read file serialises Read, Seek, Close and destruction; any
// number of Preads may run at once beside one Read. The client is the
// caller's and must outlive the streamer.
#pragma once

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "cache/ColdCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "cache/DiskCacheInstanceManager.h"
#include "common/CloudLog.h"
#include "common/ReaderSettings.h"
#include "read/CacheStats.h"
#include "read/RingBlocks.h"
#include "readers/ClusterReader.h"
#include "readers/DirectReader.h"
#include "readers/HybridReader.h"
#include "readers/InterleavedReader.h"
#include "readers/MXFParser.h"
#include "readers/ReadSettings.h"
#include "readers/ReaderClock.h"
#include "readers/SkipAwareReader.h"
#include "readers/ThreadPoolWrapper.h"

// What the read-ahead object cache and a streamer made for it exchange.
struct ReadAheadPlan {
  uint64_t bytes = 0;   // written: bytes the streamer plans to fetch ahead
  uint64_t chunks = 0;  // written: download chunks that makes
  int accessHint = 1;   // read: 0 means sequential access is expected
};

// Whether the display name's extension, in any case, is ".mxf".
bool IsMxfName(const std::string& name);

template <class Client>
class RemoteObjectStreamer {
 public:
  // Pauses of 1 ms a read that keeps returning 0 may take: past the
  // sequential readers' own 2 s bound.
  static constexpr int kEmptyReadRetries = 4000;

  // An ordinary open: the reader is made on the first read.
  RemoteObjectStreamer(const std::string& path, const RemoteObjectInfo& info, std::shared_ptr<Client>& client)
      : client_(client), info_(info) {
    InitDownloadTokens(tokens_);
    ApplyOptions(ReadStreamerSettings(info_.ObjectKey()));
    tokens_.chunkWindow = ChunkWindow(static_cast<uint64_t>(threads_), client_ ? DownloadsAtOnce(*client_) : 0);
  }

  // A sequential stream keeps no more chunks ahead than it has download
  // threads, nor more than its client downloads at once: a chunk past
  // that waits for a connection while the finished ones ahead of it hold
  // their bytes.
  static uint64_t ChunkWindow(uint64_t threads, uint64_t atOnce) {
    return atOnce > 0 ? std::min(threads, atOnce) : threads;
  }

  // A file opened ahead by the read-ahead cache: the caller's pool and byte
  // budget; the hybrid reader is made at once, with one token per planned chunk.
  RemoteObjectStreamer(const std::string& path, const RemoteObjectInfo& info, std::shared_ptr<Client>& client,
                       std::shared_ptr<ThreadPoolWrapper>& pool, uint64_t budget, ReadAheadPlan& plan)
      : client_(client), info_(info), poolWrapper_(pool) {
    InitDownloadTokens(tokens_);
    CloudLogPrintf(LOG_TRACE, "RemoteObjectStreamer (shared pool) created for %s", path.c_str());
    uint64_t chunk = GetDownloadChunkSize();
    uint64_t span = std::min(info_.size, budget);
    uint64_t chunks = chunk <= span ? span / chunk : 1;
    plan.bytes = chunks * chunk;
    plan.chunks = chunks;
    StreamerSettings settings = ReadStreamerSettings(info_.ObjectKey());
    ApplyOptions(settings);
    ResetDownloadTokens(tokens_, chunks, true);
    int type = readerType_;
    if (plan.accessHint == 0) {
      type = kHybridSkipCluster;
      CloudLogPrintf(LOG_DEBUG, "[ROS %s (%p)] Sequential access hint detected, using reader type %d",
                     info_.ObjectKey().c_str(), static_cast<void*>(this), type);
    }
    int threads = static_cast<int>(GetDownloadThreads(8, true));
    reader_ = new HybridReader<Client>(threads, client_, info_, poolWrapper_, 0, info_.size, &tokens_, type);
  }

  ~RemoteObjectStreamer() {
    delete reader_.load();
    std::shared_ptr<DiskCache> disk = GetDiskCache().lock();
    if (disk) {
      CloudLogPrintf(LOG_TRACE, "[Pinning] ~RemoteObjectStreamer: locked disk cache instance, calling DeInit()");
      try {
        // While a background fetch writes into the shared instance, it
        // stays whole: untracking waits for the fetch's end.
        DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
        if (!manager || !manager->HasBackgroundFetch(info_.UriText())) disk->DeInit();
        if (manager) manager->UntrackInstance(info_.UriText());
      } catch (...) {
        // Nothing may leave a destructor; the instance is re-initialised on next use.
      }
    } else {
      CloudLogPrintf(LOG_TRACE, "[Pinning] ~RemoteObjectStreamer: couldn't lock disk cache instance");
    }
  }

  RemoteObjectStreamer(const RemoteObjectStreamer&) = delete;
  RemoteObjectStreamer& operator=(const RemoteObjectStreamer&) = delete;

  // At the stream position, which advances. 0 at the end of the object.
  int64_t Read(char* buffer, uint64_t length, bool sequential) {
    if (ClampToObject(length, position_)) return 0;
    // Warm path: a range the disk cache holds whole is one pread into the
    // caller's buffer, without a reader or a chunk in between.
    if (int64_t held = ReadFromDiskCache(buffer, position_, length); held > 0) {
      position_ += static_cast<uint64_t>(held);
      return held;
    }
    CloudReader* reader = CreateReader(position_);
    int64_t start = ReaderNowNs();
    const uint64_t from = position_;
    uint64_t done = 0;
    int emptyReads = 0;
    while (done < length) {
      int64_t n = reader->Read(buffer + done, position_, length - done, sequential);
      if (n < 0) {
        errno = EIO;
        return done > 0 ? static_cast<int64_t>(done) : -1;
      }
      // Nothing more here (a chunk stopped under the reader): the caller
      // sees a short read and may refresh the object's size. A sequential
      // reader's 0 is "not yet": it is asked again.
      if (n == 0) {
        if (AskAgainAfterEmptyRead(reader, emptyReads)) continue;
        break;
      }
      emptyReads = 0;
      position_ += static_cast<uint64_t>(n);
      if (CheckSlowRead(position_, start)) {
        reader = CreateReader(position_);
        start = ReaderNowNs();
      }
      done += static_cast<uint64_t>(n);
    }
    StoreReadBytes(buffer, from, done);
    CloudLogPrintf(LOG_TRACE, "[%p] (%s) RemoteObjectStreamer pread finished. Read %llu @ %llu after %lld ns",
                   static_cast<void*>(this), info_.ObjectKey().c_str(), static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(position_), static_cast<long long>(ReaderNowNs() - start));
    return static_cast<int64_t>(done);
  }

  // At offset; the stream position stays.
  int64_t Pread(char* buffer, uint64_t length, uint64_t offset, bool sequential) {
    if (offset >= info_.size) return 0;
    if (offset + length >= info_.size) length = info_.size - offset;
    if (int64_t held = ReadFromDiskCache(buffer, offset, length); held > 0) {
      ParseMxfHeader(buffer, static_cast<uint64_t>(held), offset);
      return held;
    }
    CloudReader* reader = CreateReader(offset);
    int64_t start = ReaderNowNs();
    bool trace = CloudLogIsEnabled(LOG_TRACE);
    if (trace)
      CloudLogPrintf(LOG_TRACE, "[%p] (%s) RemoteObjectStreamer pread starting. Reading %llu @ %llu",
                     static_cast<void*>(this), info_.ObjectKey().c_str(), static_cast<unsigned long long>(length),
                     static_cast<unsigned long long>(offset));
    uint64_t done = 0;
    int emptyReads = 0;
    while (done < length) {
      int64_t n = reader->Read(buffer + done, offset + done, length - done, sequential);
      if (trace)
        CloudLogPrintf(LOG_TRACE,
                       "[%p] (%s) RemoteObjectStreamer (loop) pread read %lld/%lld (+%lld this loop) bytes @ %llu "
                       "(requested %llu bytes)",
                       static_cast<void*>(this), info_.ObjectKey().c_str(), static_cast<long long>(done + n),
                       static_cast<long long>(length), static_cast<long long>(n),
                       static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length - done));
      if (n < 0) {
        errno = EIO;
        return -1;
      }
      if (n == 0) {
        if (AskAgainAfterEmptyRead(reader, emptyReads)) continue;
        break;
      }
      emptyReads = 0;
      done += static_cast<uint64_t>(n);
      if (CheckSlowRead(offset + done, start)) {
        reader = CreateReader(offset + done);
        start = ReaderNowNs();
      }
    }
    CloudLogPrintf(LOG_TRACE, "[%p] (%s) RemoteObjectStreamer pread finished. Read %llu @ %llu after %.3f ms",
                   static_cast<void*>(this), info_.ObjectKey().c_str(), static_cast<unsigned long long>(done),
                   static_cast<unsigned long long>(offset), static_cast<double>((ReaderNowNs() - start) / 1000) / 1000.0);
    StoreReadBytes(buffer, offset, done);
    ParseMxfHeader(buffer, done, offset);
    return static_cast<int64_t>(done);
  }

  // At offset, as one ranged fetch of just the bytes asked for (at most
  // to the end), past the reader's chunks and read-ahead; the object's
  // cold and disk caches still answer. The bytes arrive straight in
  // buffer where the cloud allows it. A failed fetch fails this call only
  // (buffer may then hold part of the bytes). The stream position stays.
  int64_t PreadExact(char* buffer, uint64_t length, uint64_t offset) {
    if (offset >= info_.size) return 0;
    if (offset + length >= info_.size) length = info_.size - offset;
    RandomReader<Client> fetcher(client_, info_, 1);
    int64_t n = fetcher.ReadInto(buffer, offset, length);
    if (n >= 0) return n;
    errno = EIO;
    return -1;
  }

  // whence 0 sets, 1 moves (never below 0: EINVAL), anything else keeps.
  int64_t Seek(int64_t offset, int whence) {
    if (whence == SEEK_SET) {
      position_ = static_cast<uint64_t>(offset);
    } else if (whence == SEEK_CUR) {
      int64_t moved = static_cast<int64_t>(position_) + offset;
      if (moved < 0) {
        errno = EINVAL;
        return -1;
      }
      position_ = static_cast<uint64_t>(moved);
    }
    return static_cast<int64_t>(position_);
  }

  // Stops the reader's downloads and drops the object's cold cache.
  int Close() {
    if (CloudReader* reader = reader_.load()) reader->SetError();
    ColdCacheRegistry::Inst().Remove(info_.GetName());
    return 0;
  }

  // The reader, made on first use at offset; never replaced.
  CloudReader* CreateReader(uint64_t offset) {
    if (CloudReader* reader = reader_.load(std::memory_order_acquire)) return reader;
    std::lock_guard<std::mutex> lock(readerMutex_);
    if (CloudReader* reader = reader_.load()) return reader;
    CloudReader* made = MakeReader(offset);
    reader_.store(made, std::memory_order_release);
    return made;
  }

  std::weak_ptr<DiskCache> GetDiskCache() {
    std::lock_guard<std::mutex> lock(diskCacheMutex_);
    DiskCacheInstanceManager* manager = DiskCacheInstanceManager::Inst();
    // In a fork child the parent's instance is left behind (a lock of it
    // may be held by a thread that is gone): ask the child's manager.
    std::shared_ptr<DiskCache> held = diskCache_.lock();
    if (held && !held->OwnedByThisProcess()) diskCache_.reset();
    held.reset();
    if (diskCache_.expired() && manager) diskCache_ = manager->GetInstance(info_, false);
    return diskCache_;
  }

  // True when the caller must fetch the reader again and restart its timer.
  bool CheckSlowRead(uint64_t offset, int64_t startNs) {
    if (!diagnostics_ && !readPatch_) return false;
    int64_t elapsedMs = (ReaderNowNs() - startNs) / 1000000;
    if (elapsedMs <= slowThresholdMs_) return false;
    if (diagnostics_) {
      if (CloudLog* log = CloudLog::Instance()) log->EnableDiagnostics(diagnosticsDurationMs_);
      CreateReader(offset)->DumpState();
    }
    return readPatch_;
  }

  // Limits length to the bytes left; true when position is at or past the end.
  bool ClampToObject(uint64_t& length, uint64_t position) const {
    if (position >= info_.size) return true;
    if (position + length >= info_.size) length = info_.size - position;
    return false;
  }

  bool IsMxfObject() const { return IsMxfName(info_.GetName()); }

  // Whether a read that returned 0 is to be asked again, after a short
  // pause: only of an interleaved or skip-aware reader (its read-ahead has
  // not reached the offset yet; its own bounds turn such a read into a
  // direct one within about 2 s), and for at most kEmptyReadRetries pauses
  // in a row. A cluster or direct reader's 0 is the end of what it has.
  bool AskAgainAfterEmptyRead(CloudReader* reader, int& emptyReads) {
    int type = reader->GetReaderType();
    if (auto* hybrid = dynamic_cast<HybridReader<Client>*>(reader)) type = hybrid->Current()->GetReaderType();
    if (type != kInterleavedReader && type != kSkipAwareReader) return false;
    if (++emptyReads > kEmptyReadRetries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  // The whole range from the object's disk cache, else -1. Counted as a
  // read the disk cache served: no reader sees it, and a program whose
  // reads all came from there would report none.
  int64_t ReadFromDiskCache(char* buffer, uint64_t offset, uint64_t length) {
    std::shared_ptr<DiskCache> disk = GetDiskCache().lock();
    if (!disk || length == 0 || disk->Read(buffer, offset, length) != static_cast<int64_t>(length)) return -1;
    CacheStats::Inst().RecordRead(Chunk::kDiskCache, Chunk::kFromDiskCache, length, false);
    return static_cast<int64_t>(length);
  }

  // Bytes the program was given go to the disk cache before its read
  // returns, so a program that ends right after leaves them behind; only
  // when they are of the version the cache files the object under.
  void StoreReadBytes(const char* buffer, uint64_t offset, uint64_t length) {
    if (length == 0) return;
    std::shared_ptr<DiskCache> disk = GetDiskCache().lock();
    if (disk && disk->HoldsVersion(info_.version->ETag()))
      (void)disk->Insert(buffer, offset, length, false);  // a refused insert only costs a later download
  }

  // What the cold cache's complete chunks hold from offset on, up to the
  // first chunk missing or still downloading; -1 when nothing.
  int64_t ReadFromColdCache(char* buffer, uint64_t offset, uint64_t length) {
    std::shared_ptr<ColdCache> cold = ColdCacheRegistry::Inst().GetOrCreate(info_);
    if (!cold || length == 0) return -1;
    uint64_t done = 0;
    while (done < length && cold->Size() != 0) {
      std::shared_ptr<Chunk> chunk = cold->Peek((offset + done) / cold->chunkSize);
      if (!chunk || !chunk->IsComplete() || !chunk->Contains(offset + done)) break;
      uint64_t left = chunk->GetOffset() + chunk->GetLength() - (offset + done);
      int64_t n = chunk->Read(buffer + done, offset + done, std::min(left, length - done));
      if (n < 1) break;
      done += static_cast<uint64_t>(n);
    }
    return done == 0 ? -1 : static_cast<int64_t>(done);
  }

  // Asks a hybrid whose current reader is a cluster reader to fetch the range ahead.
  void PrefetchMxfIndex(uint64_t offset, uint64_t length) {
    if (auto* hybrid = dynamic_cast<HybridReader<Client>*>(reader_.load())) (void)hybrid->PrefetchRegion(offset, length);
  }

  int ReaderType() const { return readerType_; }
  int Threads() const { return threads_; }
  uint64_t Position() const { return position_; }
  const DownloadTokens& Tokens() const { return tokens_; }
  CloudReader* Reader() const { return reader_.load(); }
  int64_t SlowThresholdMs() const { return slowThresholdMs_; }

 private:
  void ApplyOptions(const StreamerSettings& s) {
    threads_ = s.threads;
    readerType_ = s.readerType;
    diagnostics_ = s.diagnostics;
    diagnosticsDurationMs_ = s.diagnosticsDurationMs;
    slowThresholdMs_ = s.slowThresholdMs;
    readPatch_ = s.readPatch;
    mxfHandler_ = s.mxfHandler;
  }

  CloudReader* MakeReader(uint64_t offset) {
    if (readerType_ == kClusterReaderType)
      return new ClusterReader<Client>(threads_, client_, info_, nullptr, true, nullptr);
    if (!poolWrapper_) poolWrapper_ = std::make_shared<ThreadPoolWrapper>(threads_);
    if (GetDiskCache().lock()) offset -= offset % DiskCache::kBlockSize;
    CloudLogPrintf(LOG_DEBUG, "[ROS %s (%p)] created hybrid reader", info_.ObjectKey().c_str(),
                   static_cast<void*>(this));
    ResetDownloadTokens(tokens_, GetDownloadTokens(), false);
    switch (readerType_) {
      case kDirectReader:
        return new DirectReader<Client>(client_, info_, static_cast<int>(GetDownloadThreads(128, false)));
      case kInterleavedReader: {
        auto* reader = new InterleavedReader<Client>(threads_, client_, info_, poolWrapper_, offset, info_.size,
                                                     &tokens_, nullptr, true, "ilvd");
        reader->Start();
        return reader;
      }
      case kSkipAwareReader: {
        auto* reader = new SkipAwareReader<Client>(threads_, client_, info_, poolWrapper_, offset, info_.size,
                                                   &tokens_, nullptr, true, "skipAware");
        reader->Start();
        return reader;
      }
      default:
        return new HybridReader<Client>(threads_, client_, info_, poolWrapper_, offset, info_.size, &tokens_,
                                        HybridTypeFor(readerType_, DiskCacheFetchManager::ReadsWholeObject()));
    }
  }

  // A read through the whole object (a pin's fetch) starts a cluster-first
  // pair with its sequential reader: cluster reads fetch one chunk at a
  // time, and beside other files' read-ahead each of them waits long.
  static int HybridTypeFor(int type, bool wholeObject) {
    if (!wholeObject) return type;
    if (type == kHybridClusterSkip) return kHybridSkipCluster;
    if (type == kHybridClusterInterleaved) return kHybridInterleavedCluster;
    return type;
  }

  void ParseMxfHeader(const char* buffer, uint64_t done, uint64_t offset) {
    if (!mxfHandler_ || done < 8192 || offset != 0 || mxf_.valid || !IsMxfObject()) return;
    std::string name = info_.GetName();
    CloudLogPrintf(LOG_DEBUG, "[%s] MXF: Parsing header from first %lld bytes", name.c_str(),
                   static_cast<long long>(done));
    std::lock_guard<std::mutex> lock(mxfMutex_);
    mxf_ = MXFParser::Parse(buffer, done);
    if (!mxf_.valid) {
      CloudLogPrintf(LOG_DEBUG, "[%s] MXF: Failed to parse header", name.c_str());
      return;
    }
    CloudLogPrintf(LOG_DEBUG, "[%s] MXF: Header parsed successfully - footer_offset=%llu, index_offset=%llu",
                   name.c_str(), static_cast<unsigned long long>(mxf_.footerPartition),
                   static_cast<unsigned long long>(mxf_.indexOffset));
    PrefetchMxfIndex(mxf_.indexOffset, mxf_.indexReadSize);
  }

  // First, so that it closes after the reader has given its rings back.
  ring_blocks::OpenStream open_;
  uint64_t position_ = 0;
  std::shared_ptr<Client>& client_;
  RemoteObjectInfo info_;
  std::atomic<CloudReader*> reader_{nullptr};
  std::shared_ptr<ThreadPoolWrapper> poolWrapper_;
  DownloadTokens tokens_;
  int threads_ = 8;
  int readerType_ = kHybridClusterSkip;
  bool diagnostics_ = false;
  int64_t diagnosticsDurationMs_ = 300000;
  int64_t slowThresholdMs_ = 2000;
  bool readPatch_ = false;
  MXFMetadata mxf_;
  std::mutex mxfMutex_;  // serialises the header parse of concurrent first preads
  bool mxfHandler_ = false;
  std::weak_ptr<DiskCache> diskCache_;  // guarded by diskCacheMutex_
  std::mutex diskCacheMutex_;
  std::mutex readerMutex_;
};
