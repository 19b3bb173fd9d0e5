// AccessPatternTracker: watches which chunks a reader reads and scores how
// sequential the recent reads are, so the reader can prefetch early and
// hand over to a sequential reader. The score mixes how many of the recent
// distinct chunks follow one another (0.6) with how much of each was read
// (0.4, from the reader's main cache).
//
// Cache is the reader's main cache: TryGetAndTouch(index) gives the shared
// chunk of that index, or null, and makes it the most recently used.
// No lock of its own: the reader calls it under its own lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_set>
#include <vector>

#include "common/CloudLog.h"

template <class Cache>
class AccessPatternTracker {
 public:
  AccessPatternTracker(Cache& cache, uint64_t windowSize, uint64_t checkFrequency, double strongThreshold,
                       double mediumThreshold, double weakThreshold)
      : cache_(cache),
        windowSize_(windowSize),
        checkFrequency_(checkFrequency),
        strongThreshold_(strongThreshold),
        mediumThreshold_(mediumThreshold),
        weakThreshold_(weakThreshold) {}

  // Records the chunk index of one read request.
  void RecordAccess(uint64_t index) {
    window_.push_back(index);
    if (window_.size() > windowSize_) {
      window_.pop_front();
      distinct_ = std::unordered_set<uint64_t>(window_.begin(), window_.end());
    } else {
      distinct_.insert(index);
    }
    if (distinct_.empty()) return;
    minIndex_ = *std::min_element(distinct_.begin(), distinct_.end());
    maxIndex_ = *std::max_element(distinct_.begin(), distinct_.end());
  }

  // The share of the distinct recent indices that follow their predecessor.
  double SequentialScore() const {
    if (distinct_.size() < 2) return 0;
    std::vector<uint64_t> sorted(distinct_.begin(), distinct_.end());
    std::sort(sorted.begin(), sorted.end());
    size_t steps = 0;
    for (size_t i = 1; i < sorted.size(); ++i) steps += sorted[i] == sorted[i - 1] + 1;
    return static_cast<double>(steps) / static_cast<double>(sorted.size() - 1);
  }

  // The mean coverage of the recent chunks still in the main cache.
  double CoverageScore() {
    double sum = 0;
    size_t counted = 0;
    for (uint64_t index : distinct_) {
      auto chunk = cache_.TryGetAndTouch(index);
      if (!chunk || chunk->GetLength() == 0) continue;
      sum += static_cast<double>(chunk->CoveredBytes()) / static_cast<double>(chunk->GetLength());
      ++counted;
    }
    return counted == 0 ? 0 : sum / static_cast<double>(counted);
  }

  double CombinedScore() { return 0.6 * SequentialScore() + 0.4 * CoverageScore(); }

  // Scores every checkFrequency-th request. A strong score needs 5
  // requests, a medium one 15, a weak one 30; a score with too few requests
  // does not fall back to a weaker test.
  bool CheckPattern(uint64_t requests) {
    if (requests % checkFrequency_ != 0) return false;
    double score = CombinedScore();
    if (score >= strongThreshold_) return Detected(requests >= 5, "Strong", score, strongThreshold_, requests);
    if (score >= mediumThreshold_) return Detected(requests >= 15, "Medium", score, mediumThreshold_, requests);
    return Detected(requests >= 30 && score >= weakThreshold_, "Weak", score, weakThreshold_, requests);
  }

  // The first byte after the highest chunk seen; 0 before any.
  uint64_t TransitionOffset(uint64_t chunkSize) const { return distinct_.empty() ? 0 : (maxIndex_ + 1) * chunkSize; }

  void Reset() {
    window_.clear();
    distinct_.clear();
    minIndex_ = std::numeric_limits<uint64_t>::max();
    maxIndex_ = 0;
  }

  const std::deque<uint64_t>& Window() const { return window_; }
  size_t DistinctCount() const { return distinct_.size(); }
  uint64_t MinIndex() const { return minIndex_; }

 private:
  static bool Detected(bool detected, const char* strength, double score, double threshold, uint64_t requests) {
    if (detected)
      CloudLogPrintf(LOG_ACCESS, "[AccessPatternTracker] %s pattern detected (score=%.2f >= %.2f) after %lu requests",
                     strength, score, threshold, static_cast<unsigned long>(requests));
    return detected;
  }

  Cache& cache_;
  std::deque<uint64_t> window_;  // oldest first, repeats allowed
  std::unordered_set<uint64_t> distinct_;
  uint64_t windowSize_;
  uint64_t checkFrequency_;
  double strongThreshold_;
  double mediumThreshold_;
  double weakThreshold_;
  uint64_t minIndex_ = std::numeric_limits<uint64_t>::max();
  uint64_t maxIndex_ = 0;
};
