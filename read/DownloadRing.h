// DynamicCircularBufferSWMR: the download ring a chunk's bytes land in. One
// writer (the thread receiving the download, or filling the chunk from a
// cache) appends; any number of readers copy bytes by their offset within
// the chunk while the download runs, and may block until the bytes they
// want have arrived. The ring grows by whole blocks and never frees or
// moves one before it is destroyed, so the whole chunk stays readable from
// offset 0. Offsets are relative to the chunk's first byte.
//
// Write and Reset belong to the writer alone; ReadAt, BlockingReadAt and
// Abort may come from any thread. Lock order: the block lock before the
// data mutex. Write allocates (std::bad_alloc when a block cannot be had).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "common/RWLock.h"

class DynamicCircularBufferSWMR {
 public:
  explicit DynamicCircularBufferSWMR(uint32_t blockSize);
  ~DynamicCircularBufferSWMR();
  DynamicCircularBufferSWMR(const DynamicCircularBufferSWMR&) = delete;
  DynamicCircularBufferSWMR& operator=(const DynamicCircularBufferSWMR&) = delete;

  // Appends length bytes at offset Written().
  void Write(const char* src, uint32_t length);
  // -1 when offset lies before the window start, 0 when nothing is there
  // yet, else the count copied (at most length). Never waits.
  [[nodiscard]] int64_t ReadAt(char* dst, uint64_t offset, uint64_t length);
  // Copies exactly length bytes, waiting for the writer as needed; -1 when
  // the ring is aborted (also part-way through the copy).
  [[nodiscard]] int64_t BlockingReadAt(char* dst, uint64_t offset, uint64_t length);
  // Wakes every waiting reader; later blocking reads fail at once. Final.
  void Abort();
  // The next Write starts again at offset 0, reusing the blocks. Waiting
  // readers stay asleep until that write arrives.
  void Reset();

  uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  uint64_t WindowStart();
  uint64_t Capacity();
  uint32_t BlockSize() const { return blockSize_; }
  bool IsAborted() const { return aborted_.load(); }

 protected:
  // The block holding the write position and the position inside it, for
  // a stream buffer's put area (writer only).
  char* WritePosition();
  // Publishes count bytes that the writer placed at WritePosition() without
  // Write; they must not cross the end of the write block.
  void CommitInPlace(uint64_t count);

 private:
  struct Block {
    uint64_t start;
    char* data;
    Block* next;
    Block* prev;
  };
  Block* NewBlock(uint64_t start);
  void RaiseWritten(uint64_t count);
  void GrowFor(uint64_t length);

  const uint32_t blockSize_;
  RWLock lock_;  // shape of the block list: shared for readers, exclusive for growth and Reset
  std::mutex dataMutex_;  // every change of written_, and the readers' wait
  std::condition_variable dataArrival_;
  std::atomic<bool> aborted_{false};
  Block* first_;
  Block* writeBlock_;  // the block that holds offset written_
  std::atomic<uint64_t> written_{0};
  uint64_t capacity_;  // guarded by lock_ (written by the writer only)
  Block* windowStart_;  // guarded by lock_
};
