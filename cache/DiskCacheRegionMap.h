// DiskCacheRegionMap: the byte ranges one disk-cache file holds, as
// non-overlapping inclusive intervals, indexed by start and kept in
// insertion order (which only the region dump shows). Every lookup
// returns copies. Thread-safe: one mutex held for each whole operation.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

struct interval_t {
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool flag = false;
};
// "interval_t{start, end, flag}".
[[nodiscard]] std::string IntervalText(const interval_t& interval);

class DiskCacheRegionMap {
 public:
  // Refused (false) when an interval has that start or overlaps a.
  bool Insert(const interval_t& a);
  bool Remove(uint64_t start);
  // The interval holding offset.
  [[nodiscard]] bool FindAt(uint64_t offset, interval_t* found);
  // The interval holding all of a.
  [[nodiscard]] bool FindContaining(const interval_t& a, interval_t* found);
  // Intervals meeting a, ascending.
  [[nodiscard]] std::vector<interval_t> FindOverlapping(const interval_t& a);
  // Intervals lying wholly inside a, ascending.
  [[nodiscard]] std::vector<interval_t> FindWrapped(const interval_t& a);
  void Clear();
  // Ascending start order, or insertion order.
  [[nodiscard]] std::vector<interval_t> All();
  [[nodiscard]] std::vector<interval_t> InInsertionOrder();
  [[nodiscard]] size_t Size();

 private:
  std::mutex mutex_;
  std::list<interval_t> list_;                                    // guarded by mutex_
  std::map<uint64_t, std::list<interval_t>::iterator> byStart_;  // guarded by mutex_
};
