// DiskCache's data path: reads from the local file, inserts with their
// region-map update, access counts per usage block, and eviction by
// trimming the map and punching holes into the sparse file.
#include <fcntl.h>
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "cache/DiskCache.h"
#include "cache/DiskCacheFetchManager.h"
#include "common/CloudLog.h"
#include "common/DirectIo.h"
#include "common/SyncPoint.h"
#include "libc/RealFunctions.h"

namespace {

unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

int64_t DiskCache::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t DiskCache::Read(char* buffer, uint64_t offset, uint64_t length) {
  init_();
  if (!IsValid()) return 0;
  int64_t got = 0;
  {
    RWLockReadGuard guard(lock_);
    if (!IsValid() || isDirectory_) return 0;
    std::lock_guard<std::mutex> file(fileMutex_);
    interval_t r;
    if (!regions_.FindAt(offset, &r)) return 0;
    uint64_t want = std::min(length, r.end - offset + 1);
    // The bytes a pin's fetch reads are thrown away: through the page
    // cache, those its readers just wrote past it (see WriteRegion) would
    // each take a page again.
    int fd = fd_;
    if (DiskCacheFetchManager::ReadsWholeObject() && DirectAligned(offset) && DirectAligned(want) &&
        DirectAligned(buffer))
      if (int direct = DirectFd(); direct >= 0) fd = direct;
    while (static_cast<uint64_t>(got) < want) {
      ssize_t n = real_pread(fd, buffer + got, want - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && fd != fd_) {
        fd = fd_;  // refused past the page cache: read through it
        continue;
      }
      if (n < 0) {
        got = -1;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    RecordUsage(offset, length);
    QueueUsageIfDue();
  }
  return got;
}

bool DiskCache::Insert(const char* bytes, uint64_t offset, uint64_t length, bool dirty) {
  return Insert(std::vector<iovec>{iovec{const_cast<char*>(bytes), length}}, offset, dirty);
}

bool DiskCache::Insert(const std::vector<iovec>& pieces, uint64_t offset, bool dirty) {
  uint64_t length = 0;
  for (const iovec& piece : pieces) length += piece.iov_len;
  if (isDirectory_) {
    CloudLogPrintf(LOG_DEBUG,
                   "[DiskCache] Insert called on directory DiskCache instance - operation not supported for %s",
                   uri_.c_str());
    return false;
  }
  if (dirty) {
    RWLockWriteGuard guard(lock_);
    bool expected = false;
    if (dirty_.compare_exchange_strong(expected, true)) {
      CloudLogPrintf(LOG_DEBUG, "[%s] dc instance for %s marked as dirty",
                     "bool DiskCache::Insert(const char *, const uint64_t, const uint64_t, const bool)", uri_.c_str());
      // Written bytes never go into the file of the version others read:
      // the next use starts a file of its own under the synthetic identity.
      if (IsValid() && etag_ != uri_) DeInitLocked();
    }
  }
  init_();
  if (!IsValid()) return false;
  RWLockReadGuard guard(lock_);
  if (!IsValid()) return false;
  // Bytes fetched from the cloud are the old version's: not for a file
  // that becomes the new version once the writes are uploaded.
  if (!dirty && dirty_) return false;
  // Already held: answered without waiting for a write of other bytes.
  if (!dirty && Holds(offset, length)) return false;
  bool stored;
  {
    std::lock_guard<std::mutex> file(fileMutex_);
    stored = WriteRegion(pieces, offset, length, dirty);
  }
  if (stored) QueueUsageIfDue();
  return stored;
}

bool DiskCache::Holds(uint64_t offset, uint64_t length) {
  interval_t held;
  return length != 0 && regions_.FindContaining(interval_t{offset, offset + length - 1, false}, &held);
}

bool DiskCache::WriteRegion(std::vector<iovec> pieces, uint64_t offset, uint64_t length, bool dirty) {
  if (length == 0) return false;
  interval_t q{offset, offset + length - 1, false};
  interval_t held;
  // Cached bytes of this identity are the same bytes; written ones are new.
  if (!dirty && regions_.FindContaining(q, &held)) return false;
  uint64_t written = 0;
  int error = 0;
  size_t first = 0;  // the piece the next byte comes from; pieces before it are written
  // The bytes a pin fetches are kept for later, not read now. Written
  // through the page cache, each 4 KiB took a fresh page: a folder pin of
  // 8 x 128 MiB spent 1.5 to 4 CPU seconds a GiB on them, against about
  // 0.8 for all the rest, and the stores of one file queued behind each
  // other at 20 to 30 ms for 8 MiB. They go past it, from the download's
  // blocks, where those are aligned as O_DIRECT needs.
  int fd = fd_;
  if (!dirty && recordState_.load() == kDcInProgress && DirectAligned(offset) && DirectAligned(length)) {
    bool aligned = true;
    for (const iovec& piece : pieces) aligned = aligned && DirectAligned(piece.iov_base) && DirectAligned(piece.iov_len);
    if (int direct = aligned ? DirectFd() : -1; direct >= 0) fd = direct;
  }
  while (written < length) {
    int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    ssize_t n = real_pwritev(fd, pieces.data() + first, count, static_cast<off_t>(offset + written));
    if (n < 0 && errno == EINTR) continue;
    // Refused past the page cache (or cut short there, leaving the rest
    // unaligned): the rest goes through it.
    if (n < 0 && fd != fd_) {
      fd = fd_;
      continue;
    }
    if (n <= 0) {
      error = n < 0 ? errno : ENOSPC;
      break;
    }
    written += static_cast<uint64_t>(n);
    // A short write stops anywhere, also inside a piece: the rest of that
    // piece goes first next time.
    for (auto left = static_cast<uint64_t>(n); left > 0 && first < pieces.size();) {
      iovec& piece = pieces[first];
      uint64_t step = std::min<uint64_t>(left, piece.iov_len);
      piece.iov_base = static_cast<char*>(piece.iov_base) + step;
      piece.iov_len -= step;
      left -= step;
      if (piece.iov_len == 0) ++first;
    }
  }
  if (written < length) {
    std::string text = "[disk:insert] dc physically_write count < length! " +
                       std::to_string(static_cast<int64_t>(written)) + ", " + std::to_string(length) +
                       " | caused by " + std::strerror(error);
    CloudLogPrintf(LOG_WARNING, "%s", text.c_str());
    // Over cached bytes, part of the range may now hold new bytes and part
    // old ones: none of it may be served.
    if (dirty) {
      for (const interval_t& r : regions_.FindOverlapping(q)) {
        regions_.Remove(r.start);
        if (r.start < q.start) regions_.Insert(interval_t{r.start, q.start - 1, false});
        if (r.end > q.end) regions_.Insert(interval_t{q.end + 1, r.end, false});
        recordsChanged_ = true;
      }
    }
    return false;
  }
  for (const interval_t& w : regions_.FindWrapped(q)) {
    CloudLogPrintf(LOG_DEBUG, "dc removing %s (fully wrapped by %s)", IntervalText(w).c_str(), IntervalText(q).c_str());
    regions_.Remove(w.start);
  }
  MergeNeighbours(q);
  MergeNeighbours(q);
  regions_.Insert(q);
  recordsChanged_ = true;
  RecordUsage(offset, length);
  if (logRegions_ && CloudLogIsEnabled(LOG_TRACE)) {
    CloudLogPrintf(LOG_TRACE, "[disk:insert]");
    CloudLogPrintf(LOG_TRACE, "[disk:insert] This insert request was for: %llu @ %llu", U(length), U(offset));
    CloudLogPrintf(LOG_TRACE, "[disk:insert] Legend: offset, length, ends at");
    CloudLogPrintf(LOG_TRACE, "[disk:insert] mapped regions for %s:", uri_.c_str());
    for (const interval_t& r : regions_.InInsertionOrder())
      CloudLogPrintf(LOG_TRACE, "[disk:insert] %llu, %llu, %llu", U(r.start), U(r.end - r.start + 1), U(r.end));
  }
  return true;
}

void DiskCache::MergeNeighbours(interval_t& q) {
  for (const interval_t& r : regions_.FindOverlapping(interval_t{q.start == 0 ? 0 : q.start - 1, q.start, false})) {
    if (r.end > q.end) continue;
    q.start = std::min(q.start, r.start);
    regions_.Remove(r.start);
    recordsChanged_ = true;
  }
  for (const interval_t& r : regions_.FindOverlapping(interval_t{q.end, q.end + 1, false})) {
    if (r.start < q.start) continue;
    q.end = std::max(q.end, r.end);
    regions_.Remove(r.start);
    recordsChanged_ = true;
  }
  for (const interval_t& w : regions_.FindWrapped(q)) {
    regions_.Remove(w.start);
    recordsChanged_ = true;
  }
}

void DiskCache::RecordUsage(uint64_t offset, uint64_t length) {
  std::lock_guard<std::mutex> usage(usageMutex_);
  for (uint64_t b = offset - offset % kBlockSize; b < offset + length; b += kBlockSize) {
    recordsChanged_ = true;
    ++usage_[b];
  }
}

void DiskCache::QueueUsageIfDue() {
  int64_t now = NowNs();
  DiskCacheRecordBytes record;
  {
    std::lock_guard<std::mutex> usage(usageMutex_);
    if (now - lastUsageFlush_ < 1000000000) return;
    lastUsageFlush_ = now;
    record = BuildUsageRecord(usage_, kBlockSize, recordState_.load());
  }
  QueueRecordForFlush(key_, std::move(record));
  // The ranges go with the counts, so a killed process leaves at most a
  // second's worth of them unrecorded (never more than were written).
  QueueRecordsForFlush();
}

bool DiskCache::Evict(interval_t range) {
  RWLockReadGuard guard(lock_);
  if (!IsValid() || isDirectory_) return false;
  std::lock_guard<std::mutex> file(fileMutex_);
  uint64_t a = range.start, b = range.end;
  std::vector<interval_t> overlapping = regions_.FindOverlapping(range);
  if (overlapping.empty()) return false;
  // Another process may be reading these bytes by its own map.
  if (!LockFileExclusive()) return false;
  for (const interval_t& r : overlapping) {
    regions_.Remove(r.start);
    if (r.start < a) regions_.Insert(interval_t{r.start, a - 1, false});
    if (r.end > b) regions_.Insert(interval_t{b + 1, r.end, false});
  }
  recordsChanged_ = true;
  // Only once no stored record claims the range may its bytes go.
  if (CommitRegionsRecord()) evict_regions_map(a, b - a + 1);
  LockFileShared();
  return true;
}

void DiskCache::evict_regions_map(uint64_t offset, uint64_t length) {
  {
    std::lock_guard<std::mutex> usage(usageMutex_);
    for (uint64_t x = offset; length > 0 && x < offset + length; x += kBlockSize) {
      recordsChanged_ = true;
      usage_.erase(x);
    }
  }
  if (fsBlockSize_ == 0 || fd_ < 0) return;
  uint64_t s = (offset + fsBlockSize_ - 1) / fsBlockSize_ * fsBlockSize_;
  uint64_t e = (offset + length) / fsBlockSize_ * fsBlockSize_;
  if (e <= s) return;
  const char* fn = "void DiskCache::evict_regions_map(uint64_t, uint64_t)";
  if (real_fallocate(fd_, 3, static_cast<off_t>(s), static_cast<off_t>(e - s)) == 0) {
    tavo::SyncPoint("DiskCache::Punched");
    CloudLogPrintf(LOG_TRACE, "[%s] Punching hole ok at offset %lld (length %lld)", fn, static_cast<long long>(s),
                   static_cast<long long>(e - s));
  } else {
    int error = errno;
    CloudLogPrintf(LOG_TRACE, "[%s] Punching hole failed at offset %lld (length %lld): %s (errno=%d)", fn,
                   static_cast<long long>(s), static_cast<long long>(e - s), std::strerror(error), error);
  }
}
