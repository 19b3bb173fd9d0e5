#include "locks/RecordRanges.h"

#include <deque>
#include <tuple>
#include <utility>
#include <vector>

std::optional<LockRange> RequestRange(int64_t start, int64_t length) {
  if (length < 0) {
    if (length == INT64_MIN || start + length < 0) return std::nullopt;
    start += length;
    length = -length;
  }
  if (start < 0) return std::nullopt;
  if (length == 0) return LockRange{static_cast<uint64_t>(start), kLockRangeEnd, 0};
  uint64_t last = static_cast<uint64_t>(start) + static_cast<uint64_t>(length) - 1;
  if (last < static_cast<uint64_t>(start)) return std::nullopt;
  return LockRange{static_cast<uint64_t>(start), last, 0};
}

int64_t RangeLength(const LockRange& range) {
  if (range.high == kLockRangeEnd) return 0;
  return static_cast<int64_t>(range.high - range.low + 1);
}

void AddRange(LockRangeTree& tree, LockRange range) {
  if (!tree.FindContaining(range).empty()) return;
  for (const LockRange& inside : tree.FindContained(range)) tree.Remove(inside);
  for (const LockRange& other : tree.FindOverlapping(range)) {
    tree.Remove(other);
    range.low = std::min(range.low, other.low);
    range.high = std::max(range.high, other.high);
  }
  tree.Insert(range);
}

void SubtractRange(LockRangeTree& tree, const LockRange& range) {
  for (const LockRange& held : tree.FindOverlapping(range)) {
    tree.Remove(held);
    if (held.low < range.low) tree.Insert({held.low, range.low - 1, 0});
    if (held.high > range.high) tree.Insert({range.high + 1, held.high, 0});
  }
}

void RecordOwner::SetRange(const LockRange& range, bool isWrite, pid_t owner) {
  AddRange(isWrite ? writeRanges : readRanges, range);
  SubtractRange(isWrite ? readRanges : writeRanges, range);
  pid = owner;
}

void RecordOwner::ClearRange(const LockRange& range) {
  SubtractRange(writeRanges, range);
  SubtractRange(readRanges, range);
}

std::optional<RecordBlocker> RecordConflict(const RecordOwner& owner, const LockRange& range,
                                            bool isWrite) {
  std::vector<LockRange> found = owner.writeRanges.FindOverlapping(range);
  if (!found.empty()) return RecordBlocker{F_WRLCK, found.front(), owner.pid};
  if (isWrite) {
    found = owner.readRanges.FindOverlapping(range);
    if (!found.empty()) return RecordBlocker{F_RDLCK, found.front(), owner.pid};
  }
  return std::nullopt;
}

bool WaitEdge::operator<(const WaitEdge& o) const {
  return std::tie(otherPid, key, start, length, isWrite) <
         std::tie(o.otherPid, o.key, o.start, o.length, o.isWrite);
}

void WaitGraph::AddWait(const PathKeyBytes& key, pid_t pid, pid_t other, uint64_t start,
                        uint64_t length, bool isWrite) {
  if (!nodes_[pid].edges.insert({other, start, length, isWrite, key}).second) return;
  ++nodes_[pid].references;
  ++nodes_[other].references;
}

void WaitGraph::ClearWaits(const PathKeyBytes& key, pid_t pid, uint64_t start, uint64_t length,
                           bool isWrite) {
  auto it = nodes_.find(pid);
  if (it == nodes_.end()) return;
  std::vector<pid_t> others;
  std::set<WaitEdge>& edges = it->second.edges;
  for (auto e = edges.begin(); e != edges.end();) {
    if (e->key == key && e->start == start && e->length == length && e->isWrite == isWrite) {
      others.push_back(e->otherPid);
      e = edges.erase(e);
      --it->second.references;
    } else {
      ++e;
    }
  }
  if (it->second.references == 0) nodes_.erase(it);
  for (pid_t other : others) {
    auto o = nodes_.find(other);
    if (o != nodes_.end() && --o->second.references == 0) nodes_.erase(o);
  }
}

bool WaitGraph::PathExists(pid_t from, pid_t to, int depth) const {
  if (depth <= 0 || !nodes_.count(from)) return false;
  // Breadth-first without a visited set: the depth bounds the walk.
  std::deque<std::pair<pid_t, int>> queue{{from, depth}};
  while (!queue.empty()) {
    auto [pid, left] = queue.front();
    queue.pop_front();
    auto it = nodes_.find(pid);
    if (it == nodes_.end()) continue;
    for (const WaitEdge& e : it->second.edges) {
      if (e.otherPid == to) return true;
      if (left > 1) queue.emplace_back(e.otherPid, left - 1);
    }
  }
  return false;
}
