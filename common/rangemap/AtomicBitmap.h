// A fixed-size bitmap in one heap block, shared by reference count between
// the snapshots of the range map (the loaded and dirty chunks of a shared
// writable cloud mapping). Bit operations are atomic and lock-free; a
// user gate counts the threads working with the bits. Any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

namespace tavo {

class AtomicBitmapFixedSizeSharable {
 public:
  class RangeException : public std::exception {
   public:
    const char* what() const noexcept override { return "Attomic arry index out of range"; }
  };

  struct Run {
    uint64_t first;
    uint64_t length;
  };

  static constexpr uint64_t kGuard = 0xBAADF00DDEADBEEFull;

  // A block of `bits` clear bits with one reference.
  static AtomicBitmapFixedSizeSharable* Create(uint64_t bits);
  void AddRef();
  // Frees the block with the last reference.
  void Release();

  // Entering fails (the caller works without the bitmap) once the gate
  // is at 0xFFFFFFFE00000000 or above.
  [[nodiscard]] bool EnterGate();
  void LeaveGate();

  uint64_t Bits() const { return bits_; }
  // Throw RangeException for an index or range outside the bits.
  [[nodiscard]] bool Test(uint64_t i) const;
  [[nodiscard]] bool AnySet(uint64_t first, uint64_t count) const;
  void SetRange(uint64_t first, uint64_t count, bool set);
  // The first set bit at or after `from` and the set bits that follow it;
  // {Bits(), 0} when none is set.
  [[nodiscard]] Run FindRun(uint64_t from) const;
  uint64_t GuardWord() const { return words_[Words()].load(); }

  AtomicBitmapFixedSizeSharable(const AtomicBitmapFixedSizeSharable&) = delete;
  AtomicBitmapFixedSizeSharable& operator=(const AtomicBitmapFixedSizeSharable&) = delete;

 private:
  explicit AtomicBitmapFixedSizeSharable(uint64_t bits) : bits_(bits) {}
  uint64_t Words() const { return (bits_ + 63) / 64; }
  void CheckRange(uint64_t first, uint64_t count) const;

  std::atomic<int64_t> refs_{1};
  const uint64_t bits_;
  std::atomic<uint64_t> gate_{0};
  std::atomic<uint64_t> words_[1];  // Words() + 1 (the guard) in the block
};

}  // namespace tavo
