#include "upload/ObjectSizeLimit.h"

#include <mutex>
#include <optional>

namespace {

uint64_t WalkLargestObjectSize(UploadChunkSizer sizer, uint64_t cacheBytes, int partLimit, uint64_t byteLimit) {
  uint64_t size = sizer.StartSize();
  if (size >= byteLimit) return size;
  uint64_t total = size;
  uint64_t best = size;
  for (int part = 1; part < partLimit && total < byteLimit; ++part) {
    size = sizer.NextChunkSize(size, part, cacheBytes);
    total += size;
    if (total < byteLimit) best = total;
  }
  return best;
}

}  // namespace

// Every new file asks before its first write, and the walk takes up to
// 50000 steps: the last answer is kept for as long as its inputs stay the
// same. A thread that finds the memo busy (or a forked child whose
// parent's thread held it) walks on its own rather than wait.
uint64_t LargestObjectSize(const UploadChunkSizer& sizer, uint64_t cacheBytes, int partLimit, uint64_t byteLimit) {
  struct Memo {
    std::mutex mutex;
    std::optional<UploadChunkSizer> sizer;
    uint64_t cacheBytes = 0;
    int partLimit = 0;
    uint64_t byteLimit = 0;
    uint64_t answer = 0;
  };
  static Memo* const memo = new Memo;  // never destroyed: threads may ask during exit
  std::unique_lock<std::mutex> lock(memo->mutex, std::try_to_lock);
  if (lock.owns_lock() && memo->sizer == sizer && memo->cacheBytes == cacheBytes && memo->partLimit == partLimit &&
      memo->byteLimit == byteLimit)
    return memo->answer;
  const uint64_t answer = WalkLargestObjectSize(sizer, cacheBytes, partLimit, byteLimit);
  if (lock.owns_lock()) {
    memo->sizer = sizer;
    memo->cacheBytes = cacheBytes;
    memo->partLimit = partLimit;
    memo->byteLimit = byteLimit;
    memo->answer = answer;
  }
  return answer;
}
