// RingBlocks: where the download rings get their blocks and give them back.
// A block of at least kPagedBytes is made of whole pages mapped for it
// alone, so a block given back leaves the process: blocks taken on one
// fetch thread and freed on another, which the C library's allocator kept
// resident in its per-thread arenas, held hundreds of MB beyond a reader's
// cache. The most recently given ones (at most kKeptBytes) wait for the next
// ring, already resident; while a stream is open, more (OpenStream).
// Smaller blocks come from the heap.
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

// One stream of the program's, open for reading, for the object's life.
// While any is open the store keeps the blocks given back up to the most
// the rings have held at once since, less what they hold now, so the
// process stays within what it already had resident: a stream's window of
// chunks arrives and is read in rounds, every ring of a round given back
// together and the next round's taken at once, and a fixed bound made each
// round map most of its blocks afresh (a fifth of a fast read's CPU). When
// the last one closes, the store keeps kKeptBytes again.
class OpenStream {
 public:
  OpenStream() noexcept;
  ~OpenStream();
  OpenStream(const OpenStream&) = delete;
  OpenStream& operator=(const OpenStream&) = delete;
};

// Bytes of the blocks handed out and not given back (paged blocks by their
// pages), and of those kept for the next ring. Diagnostics and tests.
struct Usage {
  uint64_t heldBytes = 0;
  uint64_t keptBytes = 0;
};
Usage CurrentUsage();

}  // namespace ring_blocks
