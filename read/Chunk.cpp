/*
 * Implements the state a chunk has whatever its cloud: timestamps, cancel and error state, and the
 * record of bytes read. Read and BlockingRead both go through ReadWith, which checks usability,
 * lets the subclass copy the bytes and records the range. Those records pile up cheaply and are
 * merged when CoveredBytes is asked for a sum. The handler is guarded by lock_ and the ranges by
 * rangeMutex_, which is recursive because methods holding it call one another.
 */
#include "read/Chunk.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/CloudLog.h"

int64_t Chunk::NowNs() {
  // The steady clock never jumps back, but its values mean something only as differences within a
  // run.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// endTimeNs_ copies startTimeNs_, which is declared before it and therefore already set; that
// member order must stay.
Chunk::Chunk(uint64_t id, uint64_t offset, uint64_t length, std::shared_ptr<QKStreamErrorHandler> handler,
             std::string name, int kind)
    : name_(std::move(name)),
      id_(id),
      length_(length),
      offset_(offset),
      startTimeNs_(NowNs()),
      endTimeNs_(startTimeNs_.load()),
      errorHandler_(std::move(handler)),
      kind_(kind) {}

Chunk::~Chunk() {
  CloudLogPrintf(LOG_TRACE, completed_ ? "Chunk %lu completed after %lld ns" : "Chunk %lu cancelled after %lld ns",
                 static_cast<unsigned long>(id_), static_cast<long long>(NowNs() - endTimeNs_.load()));
}

int64_t Chunk::ReadWith(int64_t (Chunk::*copy)(char*, uint64_t, uint64_t), char* buffer, uint64_t position,
                        uint64_t length) {
  if (!HasFailed() && !IsUsable()) {
    CloudLogPrintf(LOG_WARNING, "Chunk::read returning error due to ShouldContinue==false, errno=%d", errno);
    return -1;
  }
  // Calling through a pointer to a virtual method still reaches the subclass's override. It
  // expects a relative offset: position 1200 in a chunk at 1000 becomes 200, so position must not
  // lie before the chunk.
  int64_t n = (this->*copy)(buffer, position - offset_.load(), length);
  if (n >= 0) AddCoveredRange(position, static_cast<uint64_t>(n));
  return n;
}

int64_t Chunk::Read(char* buffer, uint64_t position, uint64_t length) {
  return ReadWith(&Chunk::pread, buffer, position, length);
}

int64_t Chunk::BlockingRead(char* buffer, uint64_t position, uint64_t length) {
  return ReadWith(&Chunk::blk_pread, buffer, position, length);
}

double Chunk::GetCoverage() {
  uint64_t length = GetLength();
  return length == 0 ? 0.0 : static_cast<double>(CoveredBytes()) / static_cast<double>(length);
}

bool Chunk::Contains(uint64_t position) const {
  // The end is exclusive: offset 100 with length 50 contains 149 but not 150, and an empty chunk
  // contains nothing.
  uint64_t offset = GetOffset();
  return offset <= position && position < offset + GetLength();
}

bool Chunk::Cancel() {
  cancelled_ = true;
  return true;
}

void Chunk::ClearCancel() { cancelled_ = false; }

void Chunk::Fail() {
  {
    // A read lock is enough, as the pointer is only used, not replaced. It is released before
    // Cancel, which is virtual, so an override does not run under it.
    RWLockReadGuard guard(lock_);
    if (errorHandler_) errorHandler_->SetError();
  }
  Cancel();
}

void Chunk::MarkComplete(uint64_t) {
  // Stamped before the flag is set, so a thread that sees the chunk complete also finds its end
  // time.
  StampEndTime();
  completed_ = true;
}

std::string Chunk::Print() {
  RWLockReadGuard guard(lock_);
  char text[32];
  snprintf(text, sizeof text, "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(errorHandler_.get()));
  return text;
}

void Chunk::SetErrorHandler(std::shared_ptr<QKStreamErrorHandler> handler) {
  RWLockWriteGuard guard(lock_);
  errorHandler_ = std::move(handler);
}

void Chunk::ResetErrorHandler() { SetErrorHandler(std::make_shared<QKStreamErrorHandler>()); }

std::shared_ptr<QKStreamErrorHandler> Chunk::GetErrorHandler() {
  RWLockReadGuard guard(lock_);
  // Returns a shared copy, so the caller's handler stays alive if another thread installs a new
  // one.
  return errorHandler_;
}

bool Chunk::IsUsable() {
  RWLockReadGuard guard(lock_);
  bool error = errorHandler_ && errorHandler_->HasError();
  return !error && !cancelled_.load();
}

void Chunk::ClearCoveredRanges() {
  std::lock_guard<std::recursive_mutex> lock(rangeMutex_);
  coveredRanges_.Clear();
  coveredDirty_ = true;
}

// One containment query and at most one insertion per read; overlapping
// records are merged later, by CoveredBytes.
void Chunk::AddCoveredRange(uint64_t position, uint64_t count) {
  RangeTree::IntervalType range{position, position + count, 0};
  std::lock_guard<std::recursive_mutex> lock(rangeMutex_);
  // A range already contained changes no sum, so the cached count stays valid and rereads add no
  // records.
  if (!coveredRanges_.empty() && !coveredRanges_.FindContaining(range).empty()) return;
  coveredRanges_.Insert(range);
  coveredDirty_ = true;
}

void Chunk::MergeCoveredRanges(const RangeTree& tree) {
  // Held across the loop so that the ranges go in as one step. The lock does not cover the tree
  // passed in; the caller must keep that from changing.
  std::lock_guard<std::recursive_mutex> lock(rangeMutex_);
  for (const auto& range : tree.AllIntervals()) AddCoveredRange(range.low, range.high - range.low);
}

uint64_t Chunk::CoveredBytes() {
  std::lock_guard<std::recursive_mutex> lock(rangeMutex_);
  if (!coveredDirty_) return coveredBytes_;
  // Touching records count as overlapping, so [0,100] and [100,300] merge.
  for (bool merged = true; merged;) {
    merged = false;
    for (const auto& range : coveredRanges_.AllIntervals()) {
      std::vector<RangeTree::IntervalType> group = coveredRanges_.FindOverlapping(range);
      // The range overlaps nothing but itself, so it is already as wide as it gets.
      if (group.empty() || (group.size() == 1 && group[0] == range)) continue;
      RangeTree::IntervalType joined = group[0];
      for (const auto& member : group) {
        joined.low = std::min(joined.low, member.low);
        joined.high = std::max(joined.high, member.high);
        coveredRanges_.Remove(member);
      }
      joined.value = 0;
      coveredRanges_.Insert(joined);
      merged = true;
      // The tree has changed, so the walk starts again; the joined range may now touch others.
      // [0,100], [100,300] and [500,600] end as [0,300] and [500,600], a sum of 400.
      break;
    }
  }
  uint64_t sum = 0;
  for (const auto& range : coveredRanges_.AllIntervals()) sum += range.high - range.low;
  coveredBytes_ = sum;
  coveredDirty_ = false;
  return sum;
}

std::string Chunk::CoveredRangesToString() {
  std::lock_guard<std::recursive_mutex> lock(rangeMutex_);
  // Called for its merging, not its result.
  CoveredBytes();
  std::string text = "{";
  for (const auto& range : coveredRanges_.AllIntervals())
    text += "[" + std::to_string(range.low) + "," + std::to_string(range.high) + "] , ";
  return text + "}";
}
