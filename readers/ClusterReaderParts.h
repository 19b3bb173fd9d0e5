// The cluster reader's two small state machines, kept apart from the
// reader so each can be followed (and tested) on its own.
//
// EvictionHistory: the last 16 chunk indices evicted from the main cache.
// An index that comes back while still listed calls onRevisit (grow the
// cache by one); every 16 evictions that push an old entry out without
// such a return call onOverflow (shrink by one). Its own mutex; the hooks
// run with it held.
//
// PrefetchDetector: follows the chunk indices of successful reads and says
// when a sequential run, a repeated stride or a repeating pattern of
// strides is worth prefetching. Its own mutex; the caller runs the order
// it returns after the call, without that mutex.
//
// StreamCursors: the forward streams reading through one object, each
// known by where its next read should start (a read that starts where a
// stream's last one ended continues it) and by the chunk it is in. A
// stream that has read its way from chunk i - 2 through i - 1 into i no
// longer needs chunk i - 2, unless another stream is at it or next to it;
// the chunk right behind a stream stays for its re-reads. Its own mutex.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

class EvictionHistory {
 public:
  static constexpr uint64_t kLimit = 16;

  std::function<void()> onRevisit;
  std::function<void()> onOverflow;

  void RecordEviction(uint64_t index);
  void OnIndexInserted(uint64_t index);
  size_t Entries();

 private:
  std::mutex mutex_;
  std::deque<uint64_t> entries_;  // oldest first; guarded by mutex_
  uint64_t overflows_ = 0;        // guarded by mutex_
};

struct PrefetchOrder {
  enum Kind { kNone, kSequential, kStrided, kPattern } kind = kNone;
  uint64_t start = 0;   // sequential, strided: the first index to fetch
  uint64_t stride = 0;  // strided
  uint64_t count = 0;   // sequential, strided
  std::vector<uint64_t> pattern;  // pattern: the period's strides, oldest first
  uint64_t index = 0;             // pattern: the index the pattern continues from
};

class PrefetchDetector {
 public:
  static constexpr size_t kHistory = 12;
  static constexpr uint64_t kMaxDepth = 10;

  // One read of bytes at chunk index with chunkSize-byte chunks.
  PrefetchOrder Update(uint64_t index, uint64_t bytes, uint64_t chunkSize);
  uint64_t Depth();

 private:
  // The shortest period (2 to 4) whose newest strides repeat, or 0.
  size_t RepeatingPeriod() const;
  void Reset();

  std::mutex mutex_;  // guards everything below
  uint64_t lastIndex_ = 0;
  uint64_t sequentialRun_ = 0;
  uint64_t depth_ = 1;
  uint64_t lastStride_ = 0;
  uint64_t strideRepeats_ = 0;
  std::array<uint64_t, kHistory> strides_{};  // newest last; kept across resets
  size_t historyCount_ = 0;                   // strides since the last reset
};

class StreamCursors {
 public:
  static constexpr size_t kStreams = 4;

  // One read that returned bytes at offset, with chunkSize-byte chunks.
  // The index of a chunk a stream has left behind it for good, or nothing.
  std::optional<uint64_t> OnRead(uint64_t offset, uint64_t bytes, uint64_t chunkSize);

 private:
  struct Cursor {
    uint64_t next = 0;   // where the stream's next read starts
    uint64_t chunk = 0;  // the chunk index of its latest read
    uint64_t steps = 0;  // chunks entered one after the other
    uint64_t lastUse = 0;
  };
  // Whether a cursor other than self is in chunk index or next to it.
  bool Near(const Cursor* self, uint64_t index) const;

  std::mutex mutex_;  // guards everything below
  std::array<Cursor, kStreams> cursors_{};
  size_t used_ = 0;
  uint64_t clock_ = 0;
};
