// RingBlocks: where the download rings get their blocks and give them back.
// A block of at least kPagedBytes is made of whole pages mapped for it
// alone, so a block given back leaves the process: blocks taken on one
// fetch thread and freed on another, which the C library's allocator kept
// resident in its per-thread arenas, held hundreds of MB beyond a reader's
// cache. The most recently given ones (at most kKeptBytes) wait for the next
// ring, already resident. Smaller blocks come from the heap.
//
// Take throws std::bad_alloc when no block can be had. Any thread; a child
// forked from the process keeps blocks of its own (its parent's kept ones
// stay unused).
#pragma once

#include <cstdint>

namespace ring_blocks {

constexpr uint64_t kPagedBytes = 131072;
constexpr uint64_t kKeptBytes = 32ull << 20;

// A block of size bytes, not zero-filled.
[[nodiscard]] char* Take(uint64_t size);
// size as it was taken; null is ignored.
void Give(char* block, uint64_t size) noexcept;

// Bytes of the blocks handed out and not given back (paged blocks by their
// pages), and of those kept for the next ring. Diagnostics and tests.
struct Usage {
  uint64_t heldBytes = 0;
  uint64_t keptBytes = 0;
};
Usage CurrentUsage();

}  // namespace ring_blocks
