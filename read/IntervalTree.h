// Intervals::IntervalTree: closed intervals [low, high] with a payload, and
// the queries the readers ask of them (containing a point, overlapping,
// containing, contained in a range). This one is a small ordered set with
// linear queries, enough for the few ranges a chunk records; results come
// in low-then-high order. Not thread-safe: the owner locks.
#pragma once

#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

namespace Intervals {

template <class K, class V>
struct Interval {
  K low;
  K high;
  V value;
  bool operator<(const Interval& o) const { return std::tie(low, high, value) < std::tie(o.low, o.high, o.value); }
  bool operator==(const Interval& o) const { return low == o.low && high == o.high && value == o.value; }
};

template <class K, class V>
class IntervalTree {
 public:
  using IntervalType = Interval<K, V>;

  virtual ~IntervalTree() = default;

  // False when an identical interval is already stored.
  bool Insert(const IntervalType& i) { return set_.insert(i).second; }
  // False when no identical interval is stored.
  bool Remove(const IntervalType& i) { return set_.erase(i) == 1; }

  std::vector<IntervalType> FindContainingPoint(K p) const {
    return Select([&](const IntervalType& i) { return i.low <= p && p <= i.high; });
  }
  std::vector<IntervalType> FindOverlapping(const IntervalType& q) const {
    return Select([&](const IntervalType& i) { return i.low <= q.high && i.high >= q.low; });
  }
  std::vector<IntervalType> FindContaining(const IntervalType& q) const {
    return Select([&](const IntervalType& i) { return i.low <= q.low && i.high >= q.high; });
  }
  std::vector<IntervalType> FindContained(const IntervalType& q) const {
    return Select([&](const IntervalType& i) { return q.low <= i.low && i.high <= q.high; });
  }
  std::vector<IntervalType> AllIntervals() const { return {set_.begin(), set_.end()}; }

  uint64_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }
  void Clear() { set_.clear(); }

 private:
  template <class Pred>
  std::vector<IntervalType> Select(Pred pred) const {
    std::vector<IntervalType> out;
    for (const IntervalType& i : set_)
      if (pred(i)) out.push_back(i);
    return out;
  }

  std::set<IntervalType> set_;
};

}  // namespace Intervals
