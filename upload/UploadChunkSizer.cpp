/*
 * Settles a start size, a maximum and a doubling rule once, when the sizer is built, and then
 * answers for one part at a time. A fixed size leaves the doubling list empty and the interval 0,
 * so nothing makes the parts grow. Otherwise the caller passes each answer back in as the next
 * size and asks in rising part order, since the list cursor only moves forward.
 */
#include "upload/UploadChunkSizer.h"

#include <algorithm>
#include <cstdlib>

#include "cloud/client/Credentials.h"
#include "common/CloudLog.h"
#include "common/EnvMap.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr int kMaxInterval = 10000;

// The bucket's value when set (not negative), else the variable's when it
// exists; false when neither gives one.
bool PickSetting(int32_t bucketValue, const char* variable, int64_t* out) {
  if (bucketValue >= 0) {
    *out = bucketValue;
    return true;
  }
  // A variable that exists counts even when negative, unlike a bucket value; text that does not
  // start with a number reads as 0.
  if (const char* text = GetEnv(variable)) {
    *out = atoi(text);
    return true;
  }
  return false;
}

uint64_t Clamp(int64_t value, uint64_t low, uint64_t high) {
  uint64_t v = value < 0 ? 0 : static_cast<uint64_t>(value);
  // The upper bound is applied last, so it wins should low lie above high.
  return std::min(std::max(v, low), high);
}

}  // namespace

UploadChunkSizer::UploadChunkSizer(const Credentials& settings, const Bounds& bounds,
                                   const std::vector<int>& doublingParts, uint64_t cacheBytes) {
  uint64_t cap = bounds.cloudMaxMiB;
  if (cacheBytes / kMiB < bounds.cloudMaxMiB) cap = cacheBytes / kMiB / 2;

  uint64_t minimum = 0;
  uint64_t maximum = 0;
  int64_t fixed = 0;
  if (PickSetting(settings.part_size_mb, "TAVO_UPLOAD_CHUNK_MB", &fixed)) {
    // A fixed size of 0 or below is raised to the cloud's minimum.
    uint64_t f = Clamp(fixed, bounds.cloudMinMiB, cap);
    minimum = maximum = f;
    doublingInterval_ = 0;
    CloudLogPrintf(LOG_TRACE, "min/max/chunk_size_mb set to %lu MiB", static_cast<unsigned long>(f));
  } else {
    int64_t value = static_cast<int64_t>(bounds.defaultMinMiB);
    (void)PickSetting(settings.min_part_size_mb, "TAVO_UPLOAD_MIN_CHUNK_MB", &value);
    minimum = Clamp(value, bounds.cloudMinMiB, cap);
    CloudLogPrintf(LOG_TRACE, "min_chunk_size_mb set to %lu MiB", static_cast<unsigned long>(minimum));

    value = static_cast<int64_t>(bounds.defaultMaxMiB);
    (void)PickSetting(settings.max_part_size_mb, "TAVO_UPLOAD_MAX_CHUNK_MB", &value);
    // The chosen minimum is the floor here: a minimum of 50 with a maximum setting of 20 gives 50
    // for both.
    maximum = Clamp(value, std::max(bounds.cloudMinMiB, minimum), cap);
    CloudLogPrintf(LOG_TRACE, "max_chunk_size_mb set to %lu MiB", static_cast<unsigned long>(maximum));

    value = bounds.defaultInterval;
    (void)PickSetting(settings.part_inc_interval, "TAVO_UPLOAD_DOUBLING_INTERVAL", &value);
    doublingInterval_ = static_cast<int>(std::clamp<int64_t>(value, 0, kMaxInterval));
    CloudLogPrintf(LOG_TRACE, "chunk_inc_interval set to %u", static_cast<unsigned>(doublingInterval_));
    doublingParts_ = doublingParts;
  }
  if (!doublingParts_.empty()) lastListedPart_ = doublingParts_.back();
  startSize_ = std::min(maximum, minimum) * kMiB;
  maxSize_ = maximum * kMiB;
}

uint64_t UploadChunkSizer::NextChunkSize(uint64_t size, int partNumber, uint64_t budget) {
  uint64_t half = budget / 2;
  if (partNumber == 1) return size;
  // With {30, 80} and a 5 MiB start, part 30 gets 10 MiB and part 80 gets 20. The cursor waits for
  // its number, so no listed part may be skipped.
  if (partNumber <= lastListedPart_ && nextListed_ < doublingParts_.size() &&
      doublingParts_[nextListed_] == partNumber) {
    ++nextListed_;
    return 2 * size <= half ? 2 * size : size;
  }
  if (doublingInterval_ != 0 && partNumber % doublingInterval_ == 0) size = std::min(2 * size, maxSize_);
  if (size > half) size /= 2;
  return size;
}
