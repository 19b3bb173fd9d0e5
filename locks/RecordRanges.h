// The byte ranges of record locks and the waits between their owners: a
// range is a closed interval of unsigned offsets (the whole file up to the
// largest offset for "to the end"); an owner (a pid) holds write and read
// ranges, never both on one byte; the wait graph records which pid waits
// for which, so that a wait closing a cycle is refused. Not thread-safe:
// the file-lock manager locks.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <unordered_map>

#include "read/IntervalTree.h"

using LockRange = Intervals::Interval<uint64_t, uint64_t>;
using LockRangeTree = Intervals::IntervalTree<uint64_t, uint64_t>;

constexpr uint64_t kLockRangeEnd = UINT64_MAX;

// The closed range of an absolute request: start and length as fcntl gives
// them (length 0 up to the end, negative before start). Empty when the
// range would start below 0 or run past the largest offset.
[[nodiscard]] std::optional<LockRange> RequestRange(int64_t start, int64_t length);
// The fcntl length of a closed range: 0 when it runs to the end.
[[nodiscard]] int64_t RangeLength(const LockRange& range);

// Adds the range, merging the ranges it overlaps (adjacent ones stay apart).
void AddRange(LockRangeTree& tree, LockRange range);
// Takes the range out, keeping the parts of held ranges on either side.
void SubtractRange(LockRangeTree& tree, const LockRange& range);

struct RecordOwner {
  LockRangeTree writeRanges;
  LockRangeTree readRanges;
  pid_t pid = 0;

  void SetRange(const LockRange& range, bool isWrite, pid_t owner);
  void ClearRange(const LockRange& range);
  [[nodiscard]] bool IsEmpty() const { return writeRanges.empty() && readRanges.empty(); }
};

struct RecordBlocker {
  short type;  // F_WRLCK or F_RDLCK
  LockRange range;
  pid_t pid;
};
// Whether owner's ranges block a request on range (a read request is
// blocked by write ranges only), and by which lock.
[[nodiscard]] std::optional<RecordBlocker> RecordConflict(const RecordOwner& owner,
                                                          const LockRange& range, bool isWrite);

using PathKeyBytes = std::array<uint8_t, 16>;

struct WaitEdge {
  pid_t otherPid;  // the pid waited for
  uint64_t start;
  uint64_t length;
  bool isWrite;
  PathKeyBytes key;
  bool operator<(const WaitEdge& o) const;
};

class WaitGraph {
 public:
  void AddWait(const PathKeyBytes& key, pid_t pid, pid_t other, uint64_t start, uint64_t length,
               bool isWrite);
  // Erases pid's edges of this request, to any other pid.
  void ClearWaits(const PathKeyBytes& key, pid_t pid, uint64_t start, uint64_t length,
                  bool isWrite);
  // Whether a chain of at most depth waits leads from `from` to `to`.
  [[nodiscard]] bool PathExists(pid_t from, pid_t to, int depth = 10) const;
  void Clear() { nodes_.clear(); }
  [[nodiscard]] bool empty() const { return nodes_.empty(); }

 private:
  struct Node {
    uint64_t references = 0;
    std::set<WaitEdge> edges;
  };
  std::unordered_map<pid_t, Node> nodes_;
};
