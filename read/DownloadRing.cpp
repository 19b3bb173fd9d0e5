#include "read/DownloadRing.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "read/RingBlocks.h"

DynamicCircularBufferSWMR::DynamicCircularBufferSWMR(uint32_t blockSize, uint64_t expected)
    : blockSize_(blockSize), expected_(expected) {}

DynamicCircularBufferSWMR::DynamicCircularBufferSWMR(uint32_t blockSize, char* storage, uint64_t length)
    : blockSize_(blockSize), expected_(length), callerStorage_(true) {
  for (uint64_t start = 0; start < length; start += blockSize_) {
    blocks_.push_back(Block{storage + start, SizeOfBlock(blocks_.size())});
  }
  capacity_ = length;
}

DynamicCircularBufferSWMR::~DynamicCircularBufferSWMR() {
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    aborted_ = true;
  }
  dataArrival_.notify_all();
  if (callerStorage_) return;
  for (Block& block : blocks_) ring_blocks::Give(block.data, block.size);
}

// The block that holds the expected length's last byte ends there.
uint32_t DynamicCircularBufferSWMR::SizeOfBlock(size_t index) const {
  uint64_t start = static_cast<uint64_t>(index) * blockSize_;
  if (expected_ > start && expected_ - start < blockSize_) return static_cast<uint32_t>(expected_ - start);
  return blockSize_;
}

uint64_t DynamicCircularBufferSWMR::Capacity() {
  RWLockReadGuard guard(lock_);
  return capacity_;
}

bool DynamicCircularBufferSWMR::RaiseWritten(uint64_t count) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  const uint64_t written = written_.fetch_add(count, std::memory_order_release) + count;
  if (written < wakeAt_) return false;
  wakeAt_ = kNoneWaits;
  return true;
}

// Makes the blocks span [0, end) before a byte of the write is copied, so a
// write that cannot get its blocks leaves the bytes as they were. A cut
// last block that the write passes becomes a whole one, its bytes copied
// over. Only the writer changes the list, so it may test without the lock.
void DynamicCircularBufferSWMR::GrowTo(uint64_t end) {
  if (end <= capacity_) return;
  // Past the caller's storage lies memory the ring does not own.
  if (callerStorage_) throw std::bad_alloc();
  RWLockWriteGuard guard(lock_);
  while (capacity_ < end) {
    if (!blocks_.empty() && blocks_.back().size < blockSize_) {
      Block& cut = blocks_.back();
      uint64_t start = static_cast<uint64_t>(blocks_.size() - 1) * blockSize_;
      char* whole = ring_blocks::Take(blockSize_);
      if (Written() > start) memcpy(whole, cut.data, std::min<uint64_t>(Written() - start, cut.size));
      ring_blocks::Give(cut.data, cut.size);
      capacity_ += blockSize_ - cut.size;
      cut = Block{whole, blockSize_};
      continue;
    }
    blocks_.reserve(blocks_.size() + 1);  // the one step that may throw after a block is had comes first
    uint32_t size = SizeOfBlock(blocks_.size());
    blocks_.push_back(Block{ring_blocks::Take(size), size});
    capacity_ += size;
  }
}

void DynamicCircularBufferSWMR::Write(const char* src, uint32_t length) {
  uint64_t at = Written();
  GrowTo(at + length);
  bool wake = false;
  for (uint64_t remaining = length; remaining > 0;) {
    Block& block = blocks_[at / blockSize_];
    uint64_t pos = at % blockSize_;
    uint64_t n = std::min<uint64_t>(block.size - pos, remaining);
    // Copied before written rises: a reader that sees the new count sees the bytes.
    memcpy(block.data + pos, src, n);
    src += n;
    at += n;
    remaining -= n;
    wake |= RaiseWritten(n);
  }
  if (wake) dataArrival_.notify_all();
}

std::pair<char*, char*> DynamicCircularBufferSWMR::WriteRoom() {
  uint64_t at = Written();
  size_t index = at / blockSize_;
  if (index >= blocks_.size()) return {nullptr, nullptr};
  Block& block = blocks_[index];
  uint64_t pos = at % blockSize_;
  if (pos >= block.size) return {nullptr, nullptr};
  return {block.data + pos, block.data + block.size};
}

void DynamicCircularBufferSWMR::CommitInPlace(uint64_t count) {
  if (count == 0) return;
  bool wake = false;
  {
    RWLockWriteGuard guard(lock_);
    wake = RaiseWritten(count);
  }
  if (wake) dataArrival_.notify_all();
}

int64_t DynamicCircularBufferSWMR::ReadAt(char* dst, uint64_t offset, uint64_t length) {
  RWLockReadGuard guard(lock_);
  uint64_t written = Written();
  if (written <= offset) return 0;
  uint64_t n = std::min(written - offset, length);
  size_t index = offset / blockSize_;
  uint64_t pos = offset % blockSize_;
  for (uint64_t copied = 0; copied < n; ++index) {
    uint64_t step = std::min<uint64_t>(n - copied, blockSize_ - pos);
    memcpy(dst + copied, blocks_[index].data + pos, step);
    copied += step;
    pos = 0;
  }
  return static_cast<int64_t>(n);
}

bool DynamicCircularBufferSWMR::UseInPlace(uint64_t offset, uint64_t length,
                                           const std::function<void(const std::vector<iovec>&)>& use) {
  RWLockReadGuard guard(lock_);
  if (Written() < offset || Written() - offset < length) return false;
  std::vector<iovec> pieces;
  size_t index = offset / blockSize_;
  uint64_t pos = offset % blockSize_;
  for (uint64_t taken = 0; taken < length; ++index) {
    uint64_t step = std::min<uint64_t>(length - taken, blockSize_ - pos);
    pieces.push_back(iovec{blocks_[index].data + pos, step});
    taken += step;
    pos = 0;
  }
  use(pieces);
  return true;
}

int64_t DynamicCircularBufferSWMR::BlockingReadAt(char* dst, uint64_t offset, uint64_t length) {
  uint64_t remaining = length;
  while (remaining > 0 && !aborted_.load()) {
    int64_t n = ReadAt(dst, offset, remaining);
    offset += n;
    dst += n;
    remaining -= n;
    if (remaining == 0) break;
    // Asleep until all the rest is there: a download lands in many small
    // pieces, and a reader woken for each of them spent more on the
    // wakeups than on its copy. The wanted count is set and tested under
    // the mutex that every rise of written_ takes, so no rise is missed.
    const uint64_t want = offset + remaining;
    std::unique_lock<std::mutex> lock(dataMutex_);
    while (Written() < want && !aborted_.load()) {
      wakeAt_ = std::min(wakeAt_, want);
      dataArrival_.wait(lock);
    }
  }
  return aborted_.load() ? -1 : static_cast<int64_t>(length);
}

void DynamicCircularBufferSWMR::Abort() {
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    aborted_ = true;
  }
  dataArrival_.notify_all();
}

void DynamicCircularBufferSWMR::Reset() {
  RWLockWriteGuard guard(lock_);
  std::lock_guard<std::mutex> lock(dataMutex_);
  written_.store(0, std::memory_order_release);
}
