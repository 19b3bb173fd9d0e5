// Intervals::IntervalTree: closed intervals [low, high] with a payload, and
// the queries the readers ask of them: which intervals contain a point,
// overlap a range, contain a range, or lie inside one.
//
// A red-black tree keyed by low. All intervals of one low share one node,
// kept in ascending high (a new one goes before equal highs); each node
// also knows the smallest low and the largest high of its subtree, so a
// query skips every subtree that cannot hold an answer and costs the
// depth of the tree plus the answers. Results come in ascending low;
// within one low the point, overlap and containing queries list the larger
// high first, the contained query and AllIntervals the smaller first.
//
// Not thread-safe: the owner serialises every call under its own lock.
// Results are copies (a shared-pointer payload takes a reference).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace Intervals {

template <class K, class V>
struct Interval {
  Interval() = default;
  Interval(K lowBound, K highBound, V payload) : low(lowBound), high(highBound), value(std::move(payload)) {}
  Interval(const Interval&) = default;
  Interval& operator=(const Interval&) = default;
  virtual ~Interval() = default;

  // Equal bounds and the same payload (a pointer payload: the same object).
  bool operator==(const Interval& o) const { return low == o.low && high == o.high && value == o.value; }

  K low{};
  K high{};
  V value{};
};

template <class K, class V>
class IntervalTree {
 public:
  using IntervalType = Interval<K, V>;

  IntervalTree() : nil_(new Node), root_(nil_) {}
  IntervalTree(const IntervalTree& other) : IntervalTree() {
    for (const IntervalType& i : other.AllIntervals()) Insert(i);
  }
  IntervalTree& operator=(const IntervalTree& other) {
    if (this != &other) {
      Clear();
      for (const IntervalType& i : other.AllIntervals()) Insert(i);
    }
    return *this;
  }
  IntervalTree(IntervalTree&& other) noexcept : IntervalTree() { Swap(other); }
  IntervalTree& operator=(IntervalTree&& other) noexcept {
    Swap(other);
    return *this;
  }
  virtual ~IntervalTree() {
    FreeSubtree(root_);
    delete nil_;
  }

  // False when an identical interval is already stored.
  bool Insert(const IntervalType& interval) {
    if (root_ == nil_) {
      root_ = NewNode(interval, kBlack, nil_);
      size_ = 1;
      return true;
    }
    Node* at = root_;
    while (true) {
      K key = at->Key();
      if (interval.low == key) return InsertIntoNode(at, interval);
      Node*& child = interval.low < key ? at->left : at->right;
      if (child == nil_) {
        child = NewNode(interval, kRed, at);
        Node* added = child;
        RecomputeUpwards(at);
        FixAfterInsert(added);
        ++size_;
        return true;
      }
      at = child;
    }
  }

  // False when no identical interval is stored.
  bool Remove(const IntervalType& interval) {
    Node* at = root_;
    while (at != nil_ && at->Key() != interval.low) at = interval.low < at->Key() ? at->left : at->right;
    if (at == nil_) return false;
    auto found = std::find(at->intervals.begin(), at->intervals.end(), interval);
    if (found == at->intervals.end()) return false;
    at->intervals.erase(found);
    --size_;
    if (!at->intervals.empty()) {
      RecomputeUpwards(at);
      return true;
    }
    Unlink(at);
    return true;
  }

  std::vector<IntervalType> FindContainingPoint(K p) const {
    std::vector<IntervalType> out = Reserved();
    if (root_ != nil_) ContainingPoint(root_, p, out);
    out.shrink_to_fit();
    return out;
  }
  std::vector<IntervalType> FindOverlapping(const IntervalType& q) const {
    std::vector<IntervalType> out = Reserved();
    if (root_ != nil_) Overlapping(root_, q, out);
    out.shrink_to_fit();
    return out;
  }
  std::vector<IntervalType> FindContaining(const IntervalType& q) const {
    std::vector<IntervalType> out = Reserved();
    if (root_ != nil_) Containing(root_, q, out);
    out.shrink_to_fit();
    return out;
  }
  std::vector<IntervalType> FindContained(const IntervalType& q) const {
    std::vector<IntervalType> out = Reserved();
    if (root_ != nil_) Contained(root_, q, out);
    out.shrink_to_fit();
    return out;
  }
  std::vector<IntervalType> AllIntervals() const {
    std::vector<IntervalType> out;
    out.reserve(size_);
    InOrder(root_, out);
    return out;
  }

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void Clear() {
    FreeSubtree(root_);
    root_ = nil_;
    size_ = 0;
  }

  // For tests: checks the ordering, colouring, subtree bounds and size;
  // false at the first broken rule.
  bool CheckInvariants() const {
    if (root_ == nil_) return size_ == 0;
    if (root_->color != kBlack || root_->parent != nil_) return false;
    uint64_t counted = 0;
    return CheckSubtree(root_, nullptr, nullptr, &counted) >= 0 && counted == size_;
  }

 private:
  static constexpr uint8_t kBlack = 0;
  static constexpr uint8_t kRed = 1;

  struct Node {
    uint8_t color = kBlack;
    Node* parent = nullptr;
    Node* left = nullptr;
    Node* right = nullptr;
    K highest{};
    K subtreeLow{};
    K subtreeHigh{};
    std::vector<IntervalType> intervals;
    K Key() const { return intervals.front().low; }
  };

  Node* NewNode(const IntervalType& interval, uint8_t color, Node* parent) {
    Node* node = new Node;
    node->color = color;
    node->parent = parent;
    node->left = nil_;
    node->right = nil_;
    node->highest = interval.high;
    node->subtreeLow = interval.low;
    node->subtreeHigh = interval.high;
    node->intervals.push_back(interval);
    return node;
  }

  void Swap(IntervalTree& other) {
    std::swap(nil_, other.nil_);
    std::swap(root_, other.root_);
    std::swap(size_, other.size_);
  }

  void FreeSubtree(Node* node) {
    if (node == nil_) return;
    FreeSubtree(node->left);
    FreeSubtree(node->right);
    while (!node->intervals.empty()) node->intervals.pop_back();
    delete node;
  }

  std::vector<IntervalType> Reserved() const {
    std::vector<IntervalType> out;
    out.reserve(size_ / 4);
    return out;
  }

  bool InsertIntoNode(Node* node, const IntervalType& interval) {
    std::vector<IntervalType>& list = node->intervals;
    if (std::find(list.begin(), list.end(), interval) != list.end()) return false;
    auto at = std::lower_bound(list.begin(), list.end(), interval.high,
                               [](const IntervalType& stored, K high) { return stored.high < high; });
    list.insert(at, interval);
    RecomputeUpwards(node);
    ++size_;
    return true;
  }

  // The subtree fields of node from its own intervals and its children.
  void Recompute(Node* node) {
    node->highest = node->intervals.back().high;
    node->subtreeLow = node->left != nil_ ? node->left->subtreeLow : node->Key();
    K high = node->highest;
    if (node->left != nil_) high = std::max(high, node->left->subtreeHigh);
    if (node->right != nil_) high = std::max(high, node->right->subtreeHigh);
    node->subtreeHigh = high;
  }

  void RecomputeUpwards(Node* node) {
    for (; node != nil_; node = node->parent) Recompute(node);
  }

  // Rotations keep the subtree fields exact: the lowered node from its new
  // children, then the raised one from it.
  void RotateLeft(Node* x) {
    Node* y = x->right;
    x->right = y->left;
    if (y->left != nil_) y->left->parent = x;
    Replace(x, y);
    y->left = x;
    x->parent = y;
    Recompute(x);
    Recompute(y);
  }
  void RotateRight(Node* x) {
    Node* y = x->left;
    x->left = y->right;
    if (y->right != nil_) y->right->parent = x;
    Replace(x, y);
    y->right = x;
    x->parent = y;
    Recompute(x);
    Recompute(y);
  }
  // Puts node in old's place under old's parent.
  void Replace(Node* old, Node* node) {
    Node* parent = old->parent;
    if (node != nil_) node->parent = parent;
    if (parent == nil_)
      root_ = node;
    else if (parent->left == old)
      parent->left = node;
    else
      parent->right = node;
  }

  void FixAfterInsert(Node* z) {
    while (z->parent->color == kRed) {
      Node* parent = z->parent;
      Node* grand = parent->parent;
      bool onLeft = parent == grand->left;
      Node* uncle = onLeft ? grand->right : grand->left;
      if (uncle->color == kRed) {
        parent->color = kBlack;
        uncle->color = kBlack;
        grand->color = kRed;
        z = grand;
        continue;
      }
      if (z == (onLeft ? parent->right : parent->left)) {
        z = parent;
        onLeft ? RotateLeft(z) : RotateRight(z);
        parent = z->parent;
      }
      parent->color = kBlack;
      grand->color = kRed;
      onLeft ? RotateRight(grand) : RotateLeft(grand);
    }
    root_->color = kBlack;
  }

  // Takes an emptied node out of the tree and frees it.
  void Unlink(Node* z) {
    Node* y = z;
    if (z->left != nil_ && z->right != nil_) {
      // The successor's intervals move into z; the successor goes instead.
      y = z->right;
      while (y->left != nil_) y = y->left;
      z->intervals = std::move(y->intervals);
      z->highest = y->highest;
    }
    Node* child = y->left != nil_ ? y->left : y->right;
    Node* parent = y->parent;
    uint8_t removedColor = y->color;
    Replace(y, child);
    delete y;
    // The bounds of everything above the hole, before any rotation.
    RecomputeUpwards(parent);
    if (removedColor == kBlack) FixAfterRemove(child, parent);
  }

  // The textbook deletion fix-up, with the parent carried beside x so that
  // the sentinel is never written.
  void FixAfterRemove(Node* x, Node* parent) {
    while (x != root_ && x->color == kBlack) {
      if (x == parent->left) {
        Node* w = parent->right;
        if (w->color == kRed) {
          w->color = kBlack;
          parent->color = kRed;
          RotateLeft(parent);
          w = parent->right;
        }
        if (w->left->color == kBlack && w->right->color == kBlack) {
          w->color = kRed;
          x = parent;
          parent = x->parent;
          continue;
        }
        if (w->right->color == kBlack) {
          w->left->color = kBlack;
          w->color = kRed;
          RotateRight(w);
          w = parent->right;
        }
        w->color = parent->color;
        parent->color = kBlack;
        w->right->color = kBlack;
        RotateLeft(parent);
        x = root_;
      } else {
        Node* w = parent->left;
        if (w->color == kRed) {
          w->color = kBlack;
          parent->color = kRed;
          RotateRight(parent);
          w = parent->left;
        }
        if (w->right->color == kBlack && w->left->color == kBlack) {
          w->color = kRed;
          x = parent;
          parent = x->parent;
          continue;
        }
        if (w->left->color == kBlack) {
          w->right->color = kBlack;
          w->color = kRed;
          RotateLeft(w);
          w = parent->left;
        }
        w->color = parent->color;
        parent->color = kBlack;
        w->left->color = kBlack;
        RotateRight(parent);
        x = root_;
      }
    }
    if (x != nil_) x->color = kBlack;
  }

  // Queries: recursion into left subtrees, iteration along right children.
  void ContainingPoint(Node* node, K p, std::vector<IntervalType>& out) const {
    for (; node != nil_; node = node->right) {
      if (node->left != nil_ && node->left->subtreeHigh >= p) ContainingPoint(node->left, p, out);
      if (p < node->Key()) return;
      CopyFromLast(node, out, [&](const IntervalType& i) { return i.high >= p; });
    }
  }
  void Overlapping(Node* node, const IntervalType& q, std::vector<IntervalType>& out) const {
    for (; node != nil_; node = node->right) {
      if (node->left != nil_ && node->left->subtreeHigh >= q.low) Overlapping(node->left, q, out);
      if (q.high < node->Key()) return;
      CopyFromLast(node, out, [&](const IntervalType& i) { return i.high >= q.low; });
    }
  }
  void Containing(Node* node, const IntervalType& q, std::vector<IntervalType>& out) const {
    for (; node != nil_; node = node->right) {
      if (node->left != nil_ && node->left->subtreeHigh >= q.high) Containing(node->left, q, out);
      if (q.low < node->Key()) return;
      CopyFromLast(node, out, [&](const IntervalType& i) { return i.high >= q.high; });
    }
  }
  void Contained(Node* node, const IntervalType& q, std::vector<IntervalType>& out) const {
    while (node != nil_) {
      if (node->Key() >= q.low) {
        Contained(node->left, q, out);
        for (const IntervalType& i : node->intervals) {
          if (i.high > q.high) break;
          out.push_back(i);
        }
      }
      if (node->right == nil_ || node->right->subtreeLow > q.high) return;
      node = node->right;
    }
  }
  template <class Test>
  static void CopyFromLast(Node* node, std::vector<IntervalType>& out, Test test) {
    for (auto i = node->intervals.rbegin(); i != node->intervals.rend() && test(*i); ++i) out.push_back(*i);
  }
  void InOrder(Node* node, std::vector<IntervalType>& out) const {
    if (node == nil_) return;
    InOrder(node->left, out);
    out.insert(out.end(), node->intervals.begin(), node->intervals.end());
    InOrder(node->right, out);
  }

  // The black height of node's subtree, -1 when a rule is broken.
  int CheckSubtree(Node* node, const K* above, const K* below, uint64_t* counted) const {
    if (node == nil_) return 1;
    if (node->intervals.empty()) return -1;
    K key = node->Key();
    if ((above && !(key > *above)) || (below && !(key < *below))) return -1;
    for (size_t i = 0; i < node->intervals.size(); ++i) {
      if (node->intervals[i].low != key) return -1;
      if (i > 0 && node->intervals[i - 1].high > node->intervals[i].high) return -1;
      for (size_t j = 0; j < i; ++j)
        if (node->intervals[j] == node->intervals[i]) return -1;
    }
    *counted += node->intervals.size();
    if (node->color == kRed && (node->left->color == kRed || node->right->color == kRed)) return -1;
    if (node->left != nil_ && node->left->parent != node) return -1;
    if (node->right != nil_ && node->right->parent != node) return -1;
    K highest = node->intervals.back().high;
    K low = node->left != nil_ ? node->left->subtreeLow : key;
    K high = std::max({highest, node->left != nil_ ? node->left->subtreeHigh : K{},
                       node->right != nil_ ? node->right->subtreeHigh : K{}});
    if (node->highest != highest || node->subtreeLow != low || node->subtreeHigh != high) return -1;
    int left = CheckSubtree(node->left, above, &key, counted);
    int right = CheckSubtree(node->right, &key, below, counted);
    if (left < 0 || right < 0 || left != right) return -1;
    return left + (node->color == kBlack ? 1 : 0);
  }

  Node* nil_;
  Node* root_;
  uint64_t size_ = 0;
};

}  // namespace Intervals
