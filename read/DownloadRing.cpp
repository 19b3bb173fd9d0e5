#include "read/DownloadRing.h"

#include <algorithm>
#include <cstring>
#include <memory>

DynamicCircularBufferSWMR::DynamicCircularBufferSWMR(uint32_t blockSize)
    : blockSize_(blockSize), first_(NewBlock(0)), writeBlock_(first_), capacity_(blockSize), windowStart_(first_) {
  first_->next = first_->prev = first_;
}

DynamicCircularBufferSWMR::~DynamicCircularBufferSWMR() {
  {
    std::lock_guard<std::mutex> lock(dataMutex_);
    aborted_ = true;
  }
  dataArrival_.notify_all();
  Block* block = first_;
  do {
    Block* next = block->next;
    delete[] block->data;
    delete block;
    block = next;
  } while (block != first_);
}

DynamicCircularBufferSWMR::Block* DynamicCircularBufferSWMR::NewBlock(uint64_t start) {
  // Not zero-filled: a block is written before any of it is readable.
  std::unique_ptr<char[]> data(new char[blockSize_]);
  return new Block{start, data.release(), nullptr, nullptr};
}

uint64_t DynamicCircularBufferSWMR::WindowStart() {
  RWLockReadGuard guard(lock_);
  return windowStart_->start;
}

uint64_t DynamicCircularBufferSWMR::Capacity() {
  RWLockReadGuard guard(lock_);
  return capacity_;
}

void DynamicCircularBufferSWMR::RaiseWritten(uint64_t count) {
  std::lock_guard<std::mutex> lock(dataMutex_);
  written_.fetch_add(count, std::memory_order_release);
}

// Appends blocks until the write leaves at least one byte of room, so the
// block after a write that ends on a boundary exists before the copy. Only
// the writer changes the block list, so it may test without the lock.
void DynamicCircularBufferSWMR::GrowFor(uint64_t length) {
  auto need = [&] { return Written() + length - windowStart_->start; };
  if (need() < capacity_) return;
  RWLockWriteGuard guard(lock_);
  while (need() >= capacity_) {
    Block* newest = windowStart_->prev;
    Block* block = NewBlock(newest->start + blockSize_);
    block->prev = newest;
    block->next = windowStart_;
    newest->next = block;
    windowStart_->prev = block;
    capacity_ += blockSize_;
  }
}

void DynamicCircularBufferSWMR::Write(const char* src, uint32_t length) {
  GrowFor(length);
  uint64_t pos = Written() % blockSize_;
  uint64_t remaining = length;
  while (remaining > 0) {
    uint64_t n = std::min<uint64_t>(blockSize_ - pos, remaining);
    // Copied before written rises: a reader that sees the new count sees the bytes.
    memcpy(writeBlock_->data + pos, src, n);
    src += n;
    remaining -= n;
    pos = (pos + n) % blockSize_;
    RaiseWritten(n);
    if (pos == 0) writeBlock_ = writeBlock_->next;
  }
  dataArrival_.notify_all();
}

char* DynamicCircularBufferSWMR::WritePosition() { return writeBlock_->data + Written() % blockSize_; }

void DynamicCircularBufferSWMR::CommitInPlace(uint64_t count) {
  if (count == 0) return;
  {
    RWLockWriteGuard guard(lock_);
    RaiseWritten(count);
  }
  dataArrival_.notify_all();
}

int64_t DynamicCircularBufferSWMR::ReadAt(char* dst, uint64_t offset, uint64_t length) {
  RWLockReadGuard guard(lock_);
  if (windowStart_->start > offset) return -1;
  uint64_t written = Written();
  if (written <= offset) return 0;
  uint64_t n = std::min(written - offset, length);
  Block* block = windowStart_;
  while (block->start + blockSize_ <= offset) block = block->next;
  uint64_t pos = offset - block->start;
  for (uint64_t copied = 0; copied < n;) {
    uint64_t step = std::min<uint64_t>(n - copied, blockSize_ - pos);
    memcpy(dst + copied, block->data + pos, step);
    copied += step;
    pos = 0;
    block = block->next;
  }
  return static_cast<int64_t>(n);
}

int64_t DynamicCircularBufferSWMR::BlockingReadAt(char* dst, uint64_t offset, uint64_t length) {
  uint64_t remaining = length;
  while (remaining > 0 && !aborted_.load()) {
    // The count seen before the read, tested again under the mutex: a write
    // that lands in between raises it under that mutex, so the wait cannot
    // miss it although Write wakes readers without holding the mutex.
    uint64_t seen = Written();
    int64_t n = ReadAt(dst, offset, remaining);
    if (n < 0) return -1;
    if (n == 0) {
      std::unique_lock<std::mutex> lock(dataMutex_);
      dataArrival_.wait(lock, [&] { return Written() != seen || aborted_.load(); });
      continue;
    }
    offset += n;
    dst += n;
    remaining -= n;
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
  writeBlock_ = windowStart_ = first_;
  std::lock_guard<std::mutex> lock(dataMutex_);
  written_.store(first_->start, std::memory_order_release);
}
