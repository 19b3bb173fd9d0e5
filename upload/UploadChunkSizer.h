// UploadChunkSizer: the part-size policy of one upload. The first part has
// the start size; later sizes double at listed part numbers (bounded by
// half the upload cache only) and at every multiple of the doubling
// interval (bounded by the maximum too), and never pass half the cache.
// The bucket's settings win over the TAVO_UPLOAD_* variables, which win
// over the caller's defaults; the cloud's own bounds clamp all of them.
// A value: NextChunkSize advances a cursor over the listed part numbers,
// so a caller that only wants to look ahead works on a copy.
#pragma once

#include <cstdint>
#include <vector>

struct Credentials;

class UploadChunkSizer {
 public:
  // The sizing inputs in MiB: the cloud's bounds and the caller's defaults.
  struct Bounds {
    uint64_t cloudMinMiB = 5;
    uint64_t cloudMaxMiB = 2000;
    uint64_t defaultMinMiB = 5;
    uint64_t defaultMaxMiB = 200;
    int defaultInterval = 1000;
  };

  // cacheBytes: the upload cache, which caps every size at half of it.
  UploadChunkSizer(const Credentials& settings, const Bounds& bounds, const std::vector<int>& doublingParts,
                   uint64_t cacheBytes);

  // The size of part partNumber after a part of `size`; budget is the
  // upload cache in bytes.
  [[nodiscard]] uint64_t NextChunkSize(uint64_t size, int partNumber, uint64_t budget);

  [[nodiscard]] uint64_t StartSize() const { return startSize_; }
  [[nodiscard]] uint64_t MaxSize() const { return maxSize_; }
  [[nodiscard]] int DoublingInterval() const { return doublingInterval_; }
  // Same settings and the same place among the listed part numbers: the
  // two give the same sizes from here on.
  [[nodiscard]] bool operator==(const UploadChunkSizer&) const = default;

 private:
  int doublingInterval_ = 0;
  uint64_t maxSize_ = 0;
  uint64_t startSize_ = 0;
  std::vector<int> doublingParts_;
  int lastListedPart_ = 0;
  uint64_t nextListed_ = 0;
};
