// Chunk: one byte range [offset, offset + length) of one cloud object that
// is being downloaded or is held in memory; the unit every reader cache
// holds. Readers, fetch tasks and caches share a chunk by shared pointer.
// The base keeps the states (started, complete, cancelled, failed), the
// error flag shared with the chunk's reader, and the record of which bytes
// were read (covered ranges); the receive buffer and the waiting for bytes
// belong to the subclasses (pread, blk_pread).
//
// QKStreamErrorHandler: the error flag one reader shares with all of its
// chunks, so that one SetError makes every one of them unusable. Once set it
// stays set; a chunk gets out of error only through a new handler.
//
// Any thread may call any operation. Lock order: a combo's parts mutex, then
// a part's locks; the handler lock and the range mutex are never held
// together.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/RWLock.h"
#include "read/IntervalTree.h"

class QKStreamErrorHandler {
 public:
  virtual ~QKStreamErrorHandler() = default;
  virtual void SetError() { error_ = true; }
  bool HasError() const { return error_.load(); }

 private:
  std::atomic<bool> error_{false};
};

class Chunk : public std::enable_shared_from_this<Chunk> {
 public:
  enum Kind : int { kS3 = 0, kAZ = 1, kGS = 2, kCombo = 3, kTracked = 4 };
  // Where the next read of the chunk is counted.
  enum CacheLevel : int { kMainCache = 0, kColdCache = 1, kDiskCache = 2, kCloudLevel = 3 };
  // Where the chunk's bytes came from.
  enum Origin : int { kFromColdCache = 1, kFromDiskCache = 2, kFromCloud = 3 };

  using RangeTree = Intervals::IntervalTree<unsigned long, unsigned long>;

  // handler may be null (an empty combo): no handler means no error.
  Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
        std::string name, int kind);
  virtual ~Chunk();
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;

  // Copies bytes at the absolute object position into buffer: what has
  // arrived (Read) or, waiting for them, length bytes (BlockingRead). -1,
  // after a warning, when the chunk is not usable and has not failed (a
  // failed chunk still serves what it holds). Bytes read are recorded as
  // covered.
  virtual int64_t Read(char* buffer, uint64_t position, uint64_t length);
  virtual int64_t BlockingRead(char* buffer, uint64_t position, uint64_t length);

  int GetKind() const { return kind_.load(); }
  virtual uint64_t GetLength() const { return length_.load(); }
  virtual uint64_t GetOffset() const { return offset_.load(); }
  // Covered bytes over the length; 0 for an empty chunk.
  virtual double GetCoverage();
  virtual bool Contains(uint64_t position) const;

  // The chunk is no longer wanted: downloads stop, blocked readers wake.
  virtual bool Cancel();
  virtual void ClearCancel();
  virtual bool IsCancelled() const { return cancelled_.load(); }
  // Sets the error on the chunk's handler (when it has one), then cancels.
  virtual void Fail();
  // Every byte of the range has arrived; bytes is for the subclasses.
  virtual void MarkComplete(uint64_t bytes);
  virtual bool IsComplete() const { return completed_.load(); }
  virtual bool HasFailed() const { return failed_.load(); }
  virtual void MarkFailed() { failed_ = true; }

  // Bytes received so far; diagnostics only.
  virtual uint64_t GetAvailableBytes() { return 0; }
  // Bytes read out of the parts of a wrapper.
  virtual uint64_t GetReadBytes() { return 0; }
  // Appends bytes to the receive buffer (cache fills).
  virtual void Fill(const char* src, uint64_t length) {}

  virtual int GetCacheLevel() const { return cacheLevel_.load(); }
  virtual void SetCacheLevel(int level) { cacheLevel_ = level; }
  virtual int GetOrigin() const { return origin_.load(); }
  virtual void SetOrigin(int origin) { origin_ = origin; }
  virtual bool IsPrefetched() const { return prefetched_.load(); }
  virtual void SetPrefetched(bool flag) { prefetched_ = flag; }
  virtual bool IsFetchCounted() const { return fetchCounted_.load(); }
  virtual void SetFetchCounted(bool flag) { fetchCounted_ = flag; }

  // "0x" and the address of the error handler, for diagnostics.
  virtual std::string Print();
  virtual void SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler);
  // Installs a fresh handler: the chunk leaves the error of its old reader.
  virtual void ResetErrorHandler();
  std::shared_ptr<QKStreamErrorHandler> GetErrorHandler();
  // The handler reports no error and the chunk is not cancelled (log lines
  // call this "ShouldContinue").
  bool IsUsable();

  // Relative to the chunk's start: copy what has arrived (pread) or wait
  // for it (blk_pread). The base holds no bytes.
  virtual int64_t pread(char* buffer, uint64_t offset, uint64_t length) { return 0; }
  virtual int64_t blk_pread(char* buffer, uint64_t offset, uint64_t length) { return 0; }

  // Calls use with where the chunk holds the bytes at the absolute
  // [position, position + length), without copying them; false, without
  // calling use, when they have not all arrived or the chunk keeps no bytes
  // of its own in place (the base: copy them out with Read instead).
  virtual bool UseInPlace(uint64_t position, uint64_t length,
                          const std::function<void(const std::vector<iovec>&)>& use) {
    return false;
  }

  // The covered ranges: absolute [position, position + count] records of
  // what was read, merged on demand.
  virtual void ClearCoveredRanges();
  void AddCoveredRange(uint64_t position, uint64_t count);
  void MergeCoveredRanges(const RangeTree& tree);
  uint64_t CoveredBytes();
  // "{[start,end] , ...}" after merging.
  std::string CoveredRangesToString();

  // Fetch bookkeeping, set by the fetchers; steady-clock nanoseconds.
  void MarkStarted() { started_ = true; }
  bool IsStarted() const { return started_.load(); }
  void StampStartTime() { startTimeNs_ = NowNs(); }
  void StampEndTime() { endTimeNs_ = NowNs(); }
  int64_t StartTimeNs() const { return startTimeNs_.load(); }
  int64_t EndTimeNs() const { return endTimeNs_.load(); }

  uint64_t Id() const { return id_; }
  const std::string& Name() const { return name_; }

  static int64_t NowNs();

 protected:
  // For wrappers whose span follows their parts.
  void SetSpan(uint64_t offset, uint64_t length) {
    offset_ = offset;
    length_ = length;
  }
  void SetOwnCancelled(bool flag) { cancelled_ = flag; }

 private:
  int64_t ReadWith(int64_t (Chunk::*copy)(char*, uint64_t, uint64_t), char* buffer, uint64_t position,
                   uint64_t length);

  const std::string name_;
  const uint64_t id_;
  std::atomic<uint64_t> length_;
  std::atomic<uint64_t> offset_;
  std::atomic<int64_t> startTimeNs_;
  std::atomic<int64_t> endTimeNs_;
  std::shared_ptr<QKStreamErrorHandler> errorHandler_;  // guarded by lock_
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> completed_{false};
  std::atomic<bool> started_{false};
  std::atomic<int> cacheLevel_{kCloudLevel};
  std::atomic<int> kind_;
  std::atomic<int> origin_{kFromCloud};
  std::atomic<bool> prefetched_{false};
  std::atomic<bool> fetchCounted_{false};
  std::atomic<bool> failed_{false};
  std::recursive_mutex rangeMutex_;  // guards the three covered-range fields
  RangeTree coveredRanges_;
  uint64_t coveredBytes_ = 0;
  bool coveredDirty_ = true;
  RWLock lock_;  // guards errorHandler_
};
