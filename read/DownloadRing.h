// DynamicCircularBufferSWMR: the download ring a chunk's bytes land in. One
// writer (the thread receiving the download, or filling the chunk from a
// cache) appends; any number of readers copy bytes by their offset within
// the chunk while the download runs, and may block until the bytes they
// want have arrived. Block i holds the bytes [i * blockSize, (i + 1) *
// blockSize); the ring takes blocks as bytes arrive and frees none before
// it is destroyed, so the whole chunk stays readable from offset 0.
// Offsets are relative to the chunk's first byte.
//
// Memory: the blocks come from ring_blocks and go back there with the ring.
// A ring told the length it is to receive cuts the block that holds the
// last byte to fit, so it holds that length and no more (a write past it
// first widens that block to a whole one, its bytes copied over). A ring
// on the caller's storage takes no block: its blocks are that storage cut
// at block edges, so the bytes land where the caller wants them with no
// copy, and it never grows past it.
//
// Write and Reset belong to the writer alone; ReadAt, BlockingReadAt and
// Abort may come from any thread. Lock order: the block lock before the
// data mutex. Write allocates (std::bad_alloc when a block cannot be had).
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/RWLock.h"

class DynamicCircularBufferSWMR {
 public:
  // expected: the bytes the ring is to receive; 0 when unknown. Takes no
  // block yet.
  explicit DynamicCircularBufferSWMR(uint32_t blockSize, uint64_t expected = 0);
  // The ring on storage, length bytes that outlive it and that it never
  // frees; a write past length throws std::bad_alloc, as for a ring that
  // cannot grow.
  DynamicCircularBufferSWMR(uint32_t blockSize, char* storage, uint64_t length);
  ~DynamicCircularBufferSWMR();
  DynamicCircularBufferSWMR(const DynamicCircularBufferSWMR&) = delete;
  DynamicCircularBufferSWMR& operator=(const DynamicCircularBufferSWMR&) = delete;

  // Appends length bytes at offset Written().
  void Write(const char* src, uint32_t length);
  // 0 when nothing is there yet, else the count copied (at most length).
  // Never waits.
  [[nodiscard]] int64_t ReadAt(char* dst, uint64_t offset, uint64_t length);
  // Copies exactly length bytes, waiting for the writer as needed; -1 when
  // the ring is aborted (also part-way through the copy).
  [[nodiscard]] int64_t BlockingReadAt(char* dst, uint64_t offset, uint64_t length);
  // Calls use with where the blocks hold [offset, offset + length), in
  // order, so the bytes need no copy; the blocks stay as they are until use
  // returns. False, without calling use, when fewer bytes have arrived.
  bool UseInPlace(uint64_t offset, uint64_t length, const std::function<void(const std::vector<iovec>&)>& use);
  // Wakes every waiting reader; later blocking reads fail at once. Final.
  void Abort();
  // The next Write starts again at offset 0, reusing the blocks. Waiting
  // readers stay asleep until that write arrives.
  void Reset();

  uint64_t Written() const { return written_.load(std::memory_order_acquire); }
  // The bytes the blocks span.
  uint64_t Capacity();
  uint32_t BlockSize() const { return blockSize_; }
  bool IsAborted() const { return aborted_.load(); }

 protected:
  // Where the next byte goes and the end of its block, for a stream
  // buffer's put area (writer only); both null while no block holds the
  // write position.
  std::pair<char*, char*> WriteRoom();
  // Publishes count bytes that the writer placed in WriteRoom() without
  // Write.
  void CommitInPlace(uint64_t count);

 private:
  struct Block {
    char* data;
    uint32_t size;  // blockSize_, or less for the block cut to the expected length
  };
  static constexpr uint64_t kNoneWaits = UINT64_MAX;

  uint32_t SizeOfBlock(size_t index) const;
  // Adds count to written_; true when a waiting reader now has all it
  // waits for, so that the writer wakes the readers.
  bool RaiseWritten(uint64_t count);
  void GrowTo(uint64_t end);

  const uint32_t blockSize_;
  const uint64_t expected_;
  const bool callerStorage_ = false;  // the blocks are the caller's, not ring_blocks'
  RWLock lock_;  // the block list: shared for readers, exclusive for growth and Reset
  std::mutex dataMutex_;  // every change of written_, and the readers' wait
  std::condition_variable dataArrival_;
  uint64_t wakeAt_ = kNoneWaits;  // the least count a waiting reader needs; guarded by dataMutex_
  std::atomic<bool> aborted_{false};
  std::vector<Block> blocks_;  // changed by the writer alone under lock_, so the writer reads it without
  std::atomic<uint64_t> written_{0};
  uint64_t capacity_ = 0;  // the bytes blocks_ spans; as blocks_
};
