// RemoteDataSegment<Client>: one sequential read-ahead stream of an
// interleaved reader: the byte range [start, end] (end is the range's last
// byte) that a program reads front to back, and the download tokens that
// pay for its read-ahead. While it holds tokens it keeps the chunks ahead
// of its readers scheduled in the reader's interval cache, one token per
// chunk, and publishes how far it has scheduled (progress) for readers to
// wait on. Where the stream's record sets a window, the scheduled chunks
// stay within that many from the chunk being read, and the window follows
// reads that jump past it. A chunk read to its end gives its token back;
// a fully scheduled segment passes its tokens forward along the chain of
// segments made by splitting (next); a retired one returns them to the
// stream's record.
//
// Any thread. Lock order: the reader's tree lock, this segment's state
// mutex, the state mutexes of later segments, the interval cache's mutex;
// the progress mutex is innermost.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/CloudLog.h"
#include "readers/IntervalCache.h"
#include "readers/ReaderClock.h"

template <class Client>
class RemoteDataSegment {
 public:
  // A stream over [start, end] with tokens to spend; schedules its first
  // chunks at once. start > end makes an empty, fully scheduled segment.
  RemoteDataSegment(IntervalCache<Client>* cache, uint64_t start, uint64_t end, uint64_t tokens)
      : RemoteDataSegment(cache, start, end, tokens, start) {}
  // The second part of a split: read-ahead already stands at rao.
  RemoteDataSegment(IntervalCache<Client>* cache, uint64_t start, uint64_t end, uint64_t tokens, uint64_t rao)
      : cache_(cache), lor_(start), start_(start), end_(end), tokens_(tokens), rao_(rao) {
    Init();
  }
  RemoteDataSegment(const RemoteDataSegment&) = delete;
  RemoteDataSegment& operator=(const RemoteDataSegment&) = delete;

  // Chunks newly scheduled (tokens spent) with the tokens held and those
  // the stream's record holds back.
  uint64_t ReadAhead() {
    static const std::string method = TemplateMethodName(__PRETTY_FUNCTION__, "ReadAhead");
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (fullyScheduled_) return 0;
    uint64_t taken = cache_->TakeReturnedTokens();
    if (taken != 0) {
      CloudLogPrintf(LOG_DEBUG, "[%s] Acquired %lu extra tokens", method.c_str(), static_cast<unsigned long>(taken));
      tokens_ += taken;
    }
    if (tokens_ == 0) return 0;
    uint64_t scheduled = 0;
    uint64_t chunkSize = cache_->ChunkSize();
    // Reads that jumped past everything scheduled skipped the chunks in
    // between: with a bounded window the read-ahead goes on from the
    // chunk they are in, rather than spend the window on chunks behind it.
    uint64_t readChunk = cache_->ChunkIndex(lor_) * chunkSize;
    if (Window() != 0 && rao_ < readChunk && readChunk <= end_) rao_ = readChunk;
    while (true) {
      if (PastWindow(rao_)) break;
      uint64_t length = std::min(chunkSize, end_ + 1 - rao_);
      CloudLogPrintf(LOG_DEBUG, "[%s | Tokens left: %llu] calling cache_.Fill(offset: %lu, length: %lu)",
                     method.c_str(), static_cast<unsigned long long>(tokens_), static_cast<unsigned long>(rao_),
                     static_cast<unsigned long>(length));
      if (FillAt(rao_, true)) ++scheduled;
      PublishProgress();
      if (rao_ > end_) {
        fullyScheduled_ = true;
        break;
      }
      if (tokens_ == 0) break;
    }
    return scheduled;
  }

  // Copies bytes at offset out of the interval cache, waiting for them;
  // on success counts them served (fullyServed: every byte of the range
  // has been), takes back the tokens of a chunk read to its end and reads
  // ahead. What the cache returned when that is 0 or negative.
  int64_t Read(char* buffer, uint64_t offset, uint64_t length, bool& fullyServed) {
    uint64_t index = cache_->ChunkIndex(offset);
    int64_t n = cache_->Read(buffer, index, offset, length, true);
    if (n == -3 && MoveWindowTo(offset)) n = cache_->Read(buffer, index, offset, length, true);
    if (n <= 0) return n;
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    tokens_ += cache_->ReleaseIfCovered(index);
    CountServed(static_cast<uint64_t>(n), fullyServed);
    lor_ = std::max(lor_, offset + static_cast<uint64_t>(n));
    ReadAhead();
    return n;
  }

  // Bytes that reached the program by another path, counted as served.
  void MarkConsumed(uint64_t offset, uint64_t length, bool& fullyServed) {
    cache_->MarkConsumed(offset, length);
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (offset > end_ || length == 0) return;
    uint64_t n = std::min(length, end_ + 1 - offset);
    tokens_ += cache_->ReleaseIfCovered(cache_->ChunkIndex(offset));
    CountServed(n, fullyServed);
    lor_ = std::max(lor_, offset + n);
  }

  // A read about to come at offset; a bounded window moves to it, so that
  // the read finds its chunk scheduled.
  void NoteRead(uint64_t offset, uint64_t length) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    lor_ = std::max(lor_, offset + length);
    if (Window() != 0) ReadAhead();
  }

  // A fully scheduled segment needs no tokens: they go forward.
  void PassSurplusTokens() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (!fullyScheduled_ || tokens_ == 0) return;
    tokens_ -= GiveTokens(tokens_);
  }

  // Takes n tokens, reads ahead with them and passes on what is left; a
  // last segment keeps what it cannot use.
  uint64_t AcceptTokens(uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    tokens_ += n;
    if (!fullyScheduled_) ReadAhead();
    if (tokens_ != 0 && next_ != nullptr) tokens_ -= GiveTokens(tokens_);
    return n;
  }

  // Hands n tokens to the next segment, or to the stream's record when
  // this is the last; the segment's own count is the caller's to lower.
  uint64_t GiveTokens(uint64_t n) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (next_ != nullptr)
      next_->AcceptTokens(n);
    else
      cache_->ReturnTokens(n);
    return n;
  }

  // Cuts old at p: old keeps [start, p - 1] and the tokens it still needs
  // for it; the new segment [p, old end] gets the rest and is linked
  // behind old.
  static std::shared_ptr<RemoteDataSegment> Split(RemoteDataSegment& old, uint64_t p) {
    std::lock_guard<std::recursive_mutex> lock(old.stateMutex_);
    uint64_t oldEnd = old.end_;
    old.end_ = p - 1;
    uint64_t moved = 0;
    if (old.fullyScheduled_ || p - 1 < old.rao_) {
      old.fullyScheduled_ = true;
      moved = old.tokens_;
      old.tokens_ = 0;
    } else {
      double left = static_cast<double>(p - 1 - old.rao_) / static_cast<double>(old.cache_->ChunkSize());
      uint64_t keep = static_cast<uint64_t>(std::ceil(left));
      if (old.tokens_ > keep) {
        moved = old.tokens_ - keep;
        old.tokens_ = keep;
      }
    }
    auto made = std::make_shared<RemoteDataSegment>(old.cache_, p, oldEnd, moved, std::max(old.rao_, p));
    made->next_ = old.next_;
    made->prev_ = &old;
    if (old.next_ != nullptr) old.next_->prev_ = made.get();
    old.next_ = made.get();
    if (p < old.rao_) made->PublishProgress();
    return made;
  }

  // Waits until progress has passed offset; false when timeoutNs of the
  // readers' clock went by first.
  bool WaitForProgress(uint64_t offset, int64_t timeoutNs) {
    int64_t begin = ReaderNowNs();
    std::unique_lock<std::mutex> lock(progressMutex_);
    while (!(active_ && progress_ > offset)) {
      if (ReaderNowNs() - begin >= timeoutNs) return false;
      progressCond_.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
  uint64_t Progress() {
    std::lock_guard<std::mutex> lock(progressMutex_);
    return progress_;
  }

  // Leaves the chain: its tokens go to the stream's record and its
  // neighbours are linked to each other.
  void Retire() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (tokens_ != 0) cache_->ReturnTokens(tokens_);
    tokens_ = 0;
    if (prev_ != nullptr) prev_->next_ = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
    prev_ = nullptr;
    next_ = nullptr;
  }

  uint64_t Start() const { return start_; }
  uint64_t End() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return end_;
  }
  uint64_t Rao() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return rao_;
  }
  uint64_t Tokens() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return tokens_;
  }
  bool FullyScheduled() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return fullyScheduled_;
  }
  uint64_t BytesServed() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return bytesServed_;
  }
  uint64_t Lor() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return lor_;
  }
  bool Active() const { return active_.load(); }
  RemoteDataSegment* Next() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return next_;
  }
  RemoteDataSegment* Prev() {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    return prev_;
  }

 private:
  // Before the segment is shared: the first chunks from start on, the very
  // first not marked as a prefetch.
  void Init() {
    static const std::string method = TemplateMethodName(__PRETTY_FUNCTION__, "Init");
    uint64_t f = start_;
    CloudLogPrintf(LOG_DEBUG, "[%s | Tokens left: %llu] starting chunk offset: %lu", method.c_str(),
                   static_cast<unsigned long long>(tokens_), static_cast<unsigned long>(f));
    bool first = true;
    while (f <= end_ && tokens_ > 0 && !PastWindow(f)) {
      CloudLogPrintf(LOG_DEBUG, "[%s | Tokens left: %llu] calling cache_.Fill(offset: %lu, length: %lu)",
                     method.c_str(), static_cast<unsigned long long>(tokens_), static_cast<unsigned long>(f), 0UL);
      FillAt(f, !first);
      first = false;
      f = rao_;
      PublishProgress();
    }
    fullyScheduled_ = rao_ > end_;
  }

  uint64_t Window() const { return cache_->Tokens()->chunkWindow; }

  // Whether the chunk of offset lies outside the window of chunks the
  // stream's record lets it hold, counted from the chunk being read.
  bool PastWindow(uint64_t offset) const {
    uint64_t window = Window();
    return window != 0 && cache_->ChunkIndex(offset) >= cache_->ChunkIndex(lor_) + window;
  }

  // A read at offset found nothing scheduled there: with a bounded window
  // that is a read past it, which the window follows. True when the chunk
  // of offset is now scheduled.
  bool MoveWindowTo(uint64_t offset) {
    std::lock_guard<std::recursive_mutex> lock(stateMutex_);
    if (Window() == 0 || offset < start_ || offset > end_) return false;
    lor_ = std::max(lor_, offset);
    ReadAhead();
    return rao_ > offset;
  }

  // One Fill at offset: a newly cached chunk spends a token; rao moves
  // past the chunk either way. True when a token was spent.
  bool FillAt(uint64_t offset, bool prefetch) {
    uint64_t length = 0;
    std::optional<uint64_t> last = cache_->Fill(offset, length, prefetch);
    if (last) {
      --tokens_;
      rao_ = *last + 1;
      return true;
    }
    // Already cached: on to the next chunk's first byte.
    rao_ = cache_->ChunkIndex(offset) * cache_->ChunkSize() + length;
    return false;
  }

  void CountServed(uint64_t n, bool& fullyServed) {
    bytesServed_ += n;
    fullyServed = end_ >= start_ && bytesServed_ >= end_ - start_ + 1;
  }

  void PublishProgress() {
    {
      std::lock_guard<std::mutex> lock(progressMutex_);
      active_ = true;
      progress_ = rao_;
    }
    progressCond_.notify_all();
  }

  IntervalCache<Client>* cache_;
  uint64_t lor_;
  const uint64_t start_;
  uint64_t end_;
  uint64_t tokens_;
  uint64_t rao_;
  bool fullyScheduled_ = false;
  RemoteDataSegment* next_ = nullptr;
  RemoteDataSegment* prev_ = nullptr;
  std::recursive_mutex stateMutex_;  // guards every field above
  std::mutex progressMutex_;
  std::condition_variable progressCond_;
  std::atomic<bool> active_{false};
  uint64_t bytesServed_ = 0;  // guarded by stateMutex_
  uint64_t progress_ = 0;     // guarded by progressMutex_
};
