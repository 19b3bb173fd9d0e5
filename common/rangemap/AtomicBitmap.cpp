#include "common/rangemap/AtomicBitmap.h"

#include <cstdlib>
#include <new>

namespace tavo {

namespace {
constexpr uint64_t kGateStep = uint64_t{1} << 32;
constexpr uint64_t kGateFull = 0xFFFFFFFE00000000ull;

uint64_t MaskFrom(uint64_t bit) { return ~uint64_t{0} << bit; }         // bits bit..63
// The bits of a range's last word below its end.
uint64_t LastWordMask(uint64_t end) { return end % 64 ? ~uint64_t{0} >> (64 - end % 64) : ~uint64_t{0}; }
}  // namespace

AtomicBitmapFixedSizeSharable* AtomicBitmapFixedSizeSharable::Create(uint64_t bits) {
  uint64_t words = (bits + 63) / 64;
  size_t size = sizeof(AtomicBitmapFixedSizeSharable) + words * sizeof(std::atomic<uint64_t>);
  void* block = ::operator new(size);
  auto* map = new (block) AtomicBitmapFixedSizeSharable(bits);
  for (uint64_t i = 0; i < words; ++i) new (&map->words_[i]) std::atomic<uint64_t>(0);
  new (&map->words_[words]) std::atomic<uint64_t>(kGuard);
  return map;
}

void AtomicBitmapFixedSizeSharable::AddRef() { refs_.fetch_add(1); }

void AtomicBitmapFixedSizeSharable::Release() {
  if (refs_.fetch_sub(1) != 1) return;
  this->~AtomicBitmapFixedSizeSharable();
  ::operator delete(static_cast<void*>(this));
}

bool AtomicBitmapFixedSizeSharable::EnterGate() {
  uint64_t seen = gate_.load();
  do {
    if (seen >= kGateFull) return false;
  } while (!gate_.compare_exchange_weak(seen, seen + kGateStep));
  return true;
}

void AtomicBitmapFixedSizeSharable::LeaveGate() { gate_.fetch_sub(kGateStep); }

void AtomicBitmapFixedSizeSharable::CheckRange(uint64_t first, uint64_t count) const {
  if (first >= bits_ || count == 0 || count > bits_ - first) throw RangeException();
}

bool AtomicBitmapFixedSizeSharable::Test(uint64_t i) const {
  if (i >= bits_) throw RangeException();
  return (words_[i / 64].load() >> (i % 64)) & 1;
}

bool AtomicBitmapFixedSizeSharable::AnySet(uint64_t first, uint64_t count) const {
  CheckRange(first, count);
  uint64_t end = first + count;
  for (uint64_t w = first / 64; w * 64 < end; ++w) {
    uint64_t mask = ~uint64_t{0};
    if (w == first / 64) mask &= MaskFrom(first % 64);
    if (w == (end - 1) / 64) mask &= LastWordMask(end);
    if (words_[w].load() & mask) return true;
  }
  return false;
}

void AtomicBitmapFixedSizeSharable::SetRange(uint64_t first, uint64_t count, bool set) {
  CheckRange(first, count);
  uint64_t end = first + count;
  uint64_t firstWord = first / 64;
  uint64_t lastWord = (end - 1) / 64;
  for (uint64_t w = firstWord; w <= lastWord; ++w) {
    uint64_t mask = ~uint64_t{0};
    if (w == firstWord) mask &= MaskFrom(first % 64);
    if (w == lastWord) mask &= LastWordMask(end);
    if (mask == ~uint64_t{0} && w != firstWord && w != lastWord) {
      words_[w].exchange(set ? ~uint64_t{0} : 0);
    } else if (set) {
      words_[w].fetch_or(mask);
    } else {
      words_[w].fetch_and(~mask);
    }
  }
  // A range that ends on a word boundary touches the guard with an empty
  // mask, which leaves it unchanged.
  if (end % 64 == 0) words_[end / 64].fetch_or(0);
}

AtomicBitmapFixedSizeSharable::Run AtomicBitmapFixedSizeSharable::FindRun(uint64_t from) const {
  uint64_t i = from;
  while (i < bits_ && !Test(i)) ++i;
  if (i >= bits_) return {bits_, 0};
  uint64_t start = i;
  while (i < bits_ && Test(i)) ++i;
  return {start, i - start};
}

}  // namespace tavo
