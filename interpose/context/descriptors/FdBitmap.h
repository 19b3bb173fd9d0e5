// FdBitmap: one bit per descriptor number below 1024, telling whether the
// interposition context may own that descriptor. Readers take no lock and
// do one relaxed atomic load, so the common case of every descriptor call
// (a plain local descriptor) costs nothing measurable. Writers set a bit
// after the descriptor entered the descriptor table and clear it after it
// left, both while holding the table's mutex; a reader racing an insert
// answers "not ours", the answer of an instant earlier. Never allocates;
// survives fork as plain memory.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstdint>

class FdBitmap {
 public:
  static constexpr int kBits = 1024;

  // True for descriptors that have a bit (0..1023).
  [[nodiscard]] static bool Covers(int fd) { return fd >= 0 && fd < kBits; }

  [[nodiscard]] bool Test(int fd) const {
    return (words_[fd >> 6].load(std::memory_order_relaxed) >> (fd & 63)) & 1;
  }
  // True when fd is surely not ours without a look at the table: -1,
  // AT_FDCWD, or a covered number whose bit is clear.
  [[nodiscard]] bool Rejects(int fd) const {
    if (fd == -1 || fd == AT_FDCWD) return true;
    return Covers(fd) && !Test(fd);
  }
  void Set(int fd) {
    if (Covers(fd)) words_[fd >> 6].fetch_or(uint64_t{1} << (fd & 63), std::memory_order_relaxed);
  }
  void Clear(int fd) {
    if (Covers(fd))
      words_[fd >> 6].fetch_and(~(uint64_t{1} << (fd & 63)), std::memory_order_relaxed);
  }
  void ClearAll() {
    for (auto& w : words_) w.store(0, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> words_[kBits / 64] = {};
};
