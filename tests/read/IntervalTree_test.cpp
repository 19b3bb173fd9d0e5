// The interval tree against a brute-force list: random inserts and removes
// keep the tree's invariants, and every query answers the list's intervals
// in the tree's order; plus the edge cases of shared lows and bounds.
#include "read/IntervalTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

namespace {

using Tree = Intervals::IntervalTree<unsigned long, unsigned long>;
using Range = Tree::IntervalType;

struct Stored {
  Range range;
  uint64_t seq;  // insertion order: a later equal interval is listed first going forwards
};

std::vector<Range> Expected(std::vector<Stored> list, bool largerHighFirst) {
  std::sort(list.begin(), list.end(), [&](const Stored& a, const Stored& b) {
    if (a.range.low != b.range.low) return a.range.low < b.range.low;
    if (a.range.high != b.range.high)
      return largerHighFirst ? a.range.high > b.range.high : a.range.high < b.range.high;
    return largerHighFirst ? a.seq < b.seq : a.seq > b.seq;
  });
  std::vector<Range> out;
  for (const Stored& s : list) out.push_back(s.range);
  return out;
}

template <class Pred>
std::vector<Stored> Filter(const std::vector<Stored>& list, Pred pred) {
  std::vector<Stored> out;
  for (const Stored& s : list)
    if (pred(s.range)) out.push_back(s);
  return out;
}

void ExpectSame(const std::vector<Range>& got, const std::vector<Range>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == want[i]) << what << " #" << i << ": [" << got[i].low << "," << got[i].high << "]="
                                   << got[i].value << " want [" << want[i].low << "," << want[i].high
                                   << "]=" << want[i].value;
}

}  // namespace

TEST(IntervalTree, RandomInsertsAndRemovesMatchABruteForceList) {
  std::mt19937_64 random(67);
  Tree tree;
  std::vector<Stored> list;
  uint64_t seq = 0;
  // Few distinct lows and payloads, so nodes hold several intervals and
  // duplicates come up often.
  auto bound = [&] { return static_cast<unsigned long>(random() % 200); };
  for (int step = 0; step < 6000; ++step) {
    bool insert = list.size() < 20 || random() % 100 < 55;
    unsigned long a = bound(), b = bound();
    Range r{std::min(a, b), std::max(a, b), static_cast<unsigned long>(random() % 3)};
    if (!insert && !list.empty() && random() % 4 != 0) r = list[random() % list.size()].range;
    auto stored = std::find_if(list.begin(), list.end(), [&](const Stored& s) { return s.range == r; });
    if (insert) {
      ASSERT_EQ(tree.Insert(r), stored == list.end());
      if (stored == list.end()) list.push_back({r, seq++});
    } else {
      ASSERT_EQ(tree.Remove(r), stored != list.end());
      if (stored != list.end()) list.erase(stored);
    }
    ASSERT_TRUE(tree.CheckInvariants()) << "step " << step;
    ASSERT_EQ(tree.size(), list.size());
    if (step % 7 != 0) continue;
    unsigned long p = bound(), c = bound(), d = bound();
    Range q{std::min(c, d), std::max(c, d), 0};
    ExpectSame(tree.FindContainingPoint(p),
               Expected(Filter(list, [&](const Range& i) { return i.low <= p && p <= i.high; }), true), "point");
    ExpectSame(tree.FindOverlapping(q),
               Expected(Filter(list, [&](const Range& i) { return i.low <= q.high && i.high >= q.low; }), true),
               "overlapping");
    ExpectSame(tree.FindContaining(q),
               Expected(Filter(list, [&](const Range& i) { return i.low <= q.low && i.high >= q.high; }), true),
               "containing");
    ExpectSame(tree.FindContained(q),
               Expected(Filter(list, [&](const Range& i) { return q.low <= i.low && i.high <= q.high; }), false),
               "contained");
    ExpectSame(tree.AllIntervals(), Expected(list, false), "all");
  }
  while (!list.empty()) {
    ASSERT_TRUE(tree.Remove(list.back().range));
    list.pop_back();
    ASSERT_TRUE(tree.CheckInvariants());
  }
  EXPECT_TRUE(tree.empty());
  EXPECT_FALSE(tree.Remove({1, 2, 0}));
  EXPECT_TRUE(tree.FindContainingPoint(1).empty());
}

TEST(IntervalTree, BoundsAreInsideAndAShrunkNodeLowersItsAncestors) {
  Tree tree;
  ASSERT_TRUE(tree.Insert({10, 20, 0}));
  ASSERT_TRUE(tree.Insert({20, 30, 0}));
  EXPECT_EQ(tree.FindContainingPoint(20).size(), 2u);
  EXPECT_EQ(tree.FindOverlapping({20, 20, 0}).size(), 2u);
  EXPECT_EQ(tree.FindContaining({10, 20, 0}).size(), 1u);
  EXPECT_EQ(tree.FindContained({10, 20, 0}).size(), 1u);

  // A node with a long interval under a root with short ones: removing the
  // long one must stop point queries past the new maximum.
  for (unsigned long low : {50, 40, 60, 30}) tree.Insert({low, low + 1, 0});
  tree.Insert({30, 1000, 0});
  ASSERT_EQ(tree.FindContainingPoint(500).size(), 1u);
  ASSERT_TRUE(tree.Remove({30, 1000, 0}));
  EXPECT_TRUE(tree.CheckInvariants());
  EXPECT_TRUE(tree.FindContainingPoint(500).empty());
  EXPECT_EQ(tree.FindContainingPoint(31).size(), 1u);
}

TEST(IntervalTree, SharedPointerPayloadsCompareByObject) {
  using SegmentTree = Intervals::IntervalTree<unsigned long, std::shared_ptr<int>>;
  auto a = std::make_shared<int>(1);
  auto b = std::make_shared<int>(1);
  SegmentTree tree;
  EXPECT_TRUE(tree.Insert({0, 9, a}));
  EXPECT_FALSE(tree.Insert({0, 9, a}));
  EXPECT_TRUE(tree.Insert({0, 9, b}));
  std::vector<SegmentTree::IntervalType> all = tree.AllIntervals();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].value, b);  // the later of two equal ranges comes first
  EXPECT_EQ(a.use_count(), 3);  // the tree's copy and the result's
  all.clear();
  EXPECT_TRUE(tree.Remove({0, 9, a}));
  EXPECT_EQ(a.use_count(), 1);
}
