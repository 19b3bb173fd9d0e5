// The range map of cloud memory mappings: address range [start, end) ->
// the mapping (its descriptor, protection, file offset, and for a shared
// writable mapping its loaded and dirty chunk bitmaps). Lookups take no
// lock and allocate nothing, so the SIGSEGV handler and the loader threads
// may look an address up while other threads map and unmap. Structural
// changes (PutRemapping, EraseRange) run under the engine's lock and copy
// the whole map. Any thread.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/rangemap/AtomicBitmap.h"
#include "common/rangemap/AtomicMapWrapPayload.h"

namespace tavo {

inline constexpr int32_t kPrivateWritableBit = 0x100000;
// The engine loads and writes back 128 pages at a time.
inline constexpr uint64_t kMmapChunkBytes = 128 * 4096;

class FileMappings {
 public:
  // The placeholder a lookup that finds nothing returns.
  FileMappings() = default;
  // Bitmaps of length / chunk + 1 bits (one more than the whole chunks,
  // also for an exact multiple): loaded chunks for every mapping, dirty
  // chunks only for a shared writable one.
  FileMappings(int32_t descriptor, int32_t protection, int64_t offset, uint64_t length);
  FileMappings(const FileMappings& other);
  FileMappings& operator=(const FileMappings& other);
  FileMappings(FileMappings&& other) noexcept;
  FileMappings& operator=(FileMappings&& other) noexcept;
  ~FileMappings();

  int32_t descriptor = -1;
  int32_t protection = 0;
  int64_t offset = 0;
  AtomicBitmapFixedSizeSharable* loaded = nullptr;
  AtomicBitmapFixedSizeSharable* dirty = nullptr;

 private:
  void Drop();
};

using MmapKey = std::pair<uint64_t, uint64_t>;

// x lies wholly before y; overlapping ranges compare equal, so the map
// holds no two overlapping ranges and [a, a+1) finds the range holding a.
struct CmpInRange {
  bool operator()(const MmapKey& x, const MmapKey& y) const {
    return x.first < y.first && x.second <= y.first;
  }
};

// The range and descriptor of an entry, without its bitmaps.
struct MmapSpan {
  uint64_t start = 0;
  uint64_t end = 0;
  int32_t descriptor = -1;  // -1: nothing found
};

struct MmapEntry {
  MmapKey range;
  FileMappings mapping;  // descriptor -1: nothing found
};

// What the eraser does with a removed entry's dirty chunks before it goes;
// the memory-map engine sets it. Null: nothing (no engine yet).
using DirtyWriter = void (*)(const MmapKey& range, const FileMappings& mapping);
// Closes a descriptor that no entry uses any more.
using DescriptorCloser = void (*)(int descriptor);

class AtomicMmap : public AtomicMapWrapPayload<MmapKey, FileMappings, FileMappings, CmpInRange> {
 public:
  // The entry that holds address a, or {[a, a+1), descriptor -1}.
  [[nodiscard]] MmapEntry Lookup(uint64_t address);
  // Lookup without copying the mapping: no reference count changes, so
  // nothing can be freed (the SIGSEGV handler's form).
  [[nodiscard]] MmapSpan SpanAt(uint64_t address);
  // The first entry whose end is above start, when it starts below end.
  [[nodiscard]] MmapEntry LookupRange(uint64_t start, uint64_t end);

  // Replaces whatever lies in [start, end) by the new mapping; `removed`
  // counts the entries that went, `unused` gets their descriptors that no
  // entry uses any more (ascending).
  int PutRemapping(uint64_t start, uint64_t end, FileMappings&& mapping, int* removed,
                   std::vector<int>* unused);
  // Removes the entries inside [start, end) and closes their descriptors;
  // the count removed, or -EOPNOTSUPP for a partial unmap outside the
  // static launcher (the map is then unchanged).
  int EraseRange(uint64_t start, uint64_t end);

  void SetDirtyWriter(DirtyWriter writer) { dirtyWriter_ = writer; }
  void SetDescriptorCloser(DescriptorCloser closer) { closer_ = closer; }

 private:
  Modification Erase(Map& next, Map& current, uint64_t start, uint64_t end, int* removed,
                     std::vector<int>* unused, int keep);

  DirtyWriter dirtyWriter_ = nullptr;
  DescriptorCloser closer_ = nullptr;
};

}  // namespace tavo
