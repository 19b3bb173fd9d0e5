/*
 * Turns the history of chunk accesses into advice: when the cache size hooks should fire, what to
 * prefetch next and which chunk a stream has finished with. The three classes share no state, and
 * each public method holds its own object's mutex for the whole call. Evictions arrive through the
 * reader's eviction hook, while read positions feed the other two. Order matters, since each
 * answer depends on the calls before it.
 */
#include "readers/ClusterReaderParts.h"

#include <algorithm>

// The first 16 evictions only fill the list; each later one drops the oldest entry and counts an
// overflow, so without a revisit the 32nd eviction is the first to fire onOverflow. The mutex is
// not recursive, so a hook that calls back into this object would deadlock.
void EvictionHistory::RecordEviction(uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() >= kLimit) {
    entries_.pop_front();
    ++overflows_;
  }
  if (overflows_ >= kLimit) {
    if (onOverflow) onOverflow();
    overflows_ = 0;
  }
  entries_.push_back(index);
}

void EvictionHistory::OnIndexInserted(uint64_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = std::find(entries_.begin(), entries_.end(), index);
  if (found == entries_.end()) return;
  if (onRevisit) onRevisit();
  overflows_ = 0;
  entries_.erase(found);
}

size_t EvictionHistory::Entries() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

uint64_t PrefetchDetector::Depth() {
  std::lock_guard<std::mutex> lock(mutex_);
  return depth_;
}

// The caller must hold mutex_. Old strides stay in the array, but a zero historyCount_ keeps
// RepeatingPeriod from comparing them.
void PrefetchDetector::Reset() {
  sequentialRun_ = 0;
  lastStride_ = 0;
  strideRepeats_ = 0;
  depth_ = 1;
  historyCount_ = 0;
}

size_t PrefetchDetector::RepeatingPeriod() const {
  for (size_t period = 2; period <= 4; ++period) {
    // Two full periods are needed: strides 1, 3, 1, 3 give period 2, but 1, 3, 1 give none yet.
    if (historyCount_ < 2 * period) continue;
    const uint64_t* newest = strides_.data() + kHistory;  // one past the newest
    bool repeats = true, constant = true;
    for (size_t i = 1; i <= period; ++i) {
      repeats = repeats && newest[-static_cast<ptrdiff_t>(i)] == newest[-static_cast<ptrdiff_t>(i + period)];
      constant = constant && newest[-static_cast<ptrdiff_t>(i)] == newest[-1];
    }
    // A constant stride is a run or a plain stride, not a pattern.
    if (repeats && !constant) return period;
  }
  return 0;
}

PrefetchOrder PrefetchDetector::Update(uint64_t index, uint64_t bytes, uint64_t chunkSize) {
  PrefetchOrder order;
  uint64_t threshold = static_cast<double>(bytes) / static_cast<double>(chunkSize) >= 0.1 ? 3 : 10;
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t stride = index - lastIndex_;  // a backward step wraps to a huge value
  if (stride == 0 || stride > 10) {
    Reset();
    lastIndex_ = index;
    return order;
  }
  std::rotate(strides_.begin(), strides_.begin() + 1, strides_.end());
  strides_.back() = stride;
  historyCount_ = std::min(historyCount_ + 1, kHistory);

  if (size_t period = RepeatingPeriod()) {
    order.kind = PrefetchOrder::kPattern;
    order.pattern.assign(strides_.end() - static_cast<ptrdiff_t>(period), strides_.end());
    order.index = index;
    lastIndex_ = index;
    return order;
  }
  if (stride == lastStride_) {
    ++strideRepeats_;
    if (stride == 1) {
      ++sequentialRun_;
      // Indices 0 to 3 read in full give a first order at 3, for one chunk from 4; at index 6 the
      // depth becomes 2, and it stops growing at 10.
      if (sequentialRun_ >= 6 && depth_ <= 9) ++depth_;
      if (sequentialRun_ >= threshold) {
        order = {PrefetchOrder::kSequential, index + 1, 1, depth_, {}, 0};
      }
    } else if (strideRepeats_ >= threshold) {
      order = {PrefetchOrder::kStrided, index + stride, stride, std::min(depth_, kMaxDepth), {}, 0};
    }
  } else {
    lastStride_ = stride;
    strideRepeats_ = 1;
    sequentialRun_ = stride == 1 ? 1 : 0;
    depth_ = 1;
  }
  lastIndex_ = index;
  return order;
}

bool StreamCursors::Near(const Cursor* self, uint64_t index) const {
  for (size_t i = 0; i < used_; ++i) {
    const Cursor& other = cursors_[i];
    // Adding on both sides avoids the wrap that index - 1 would cause at chunk 0.
    if (&other != self && other.chunk + 1 >= index && other.chunk <= index + 1) return true;
  }
  return false;
}

std::optional<uint64_t> StreamCursors::OnRead(uint64_t offset, uint64_t bytes, uint64_t chunkSize) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++clock_;
  uint64_t index = offset / chunkSize;
  Cursor* begin = cursors_.data();
  Cursor* end = begin + used_;
  for (Cursor* c = begin; c != end; ++c) {
    if (c->next != offset) continue;
    c->next = offset + bytes;
    c->lastUse = clock_;
    if (index == c->chunk) return std::nullopt;
    c->steps = index == c->chunk + 1 ? c->steps + 1 : 0;
    c->chunk = index;
    // Two steps imply index is at least 2, so the subtraction cannot wrap. With 100-byte chunks,
    // 100-byte reads at 0, 100 and 200 release chunk 0 on the third.
    if (c->steps < 2 || Near(c, index - 2)) return std::nullopt;
    return index - 2;
  }
  // Inside a stream's chunk or right behind it: a re-read, or a second
  // reader of the same bytes; no stream moves.
  for (Cursor* c = begin; c != end; ++c)
    if (c->chunk == index || c->chunk == index + 1) {
      // Refreshing lastUse keeps a stream that is only re-reading from being replaced as the
      // longest idle.
      c->lastUse = clock_;
      return std::nullopt;
    }
  // A new stream takes a free place or the one idle longest.
  Cursor* slot = used_ < kStreams ? &cursors_[used_++]
                                  : std::min_element(begin, end, [](const Cursor& a, const Cursor& b) {
                                      return a.lastUse < b.lastUse;
                                    });
  *slot = Cursor{offset + bytes, index, 0, clock_};
  return std::nullopt;
}
