#include "read/CacheStats.h"

void ReadCounters::RecordRead(int level, int origin, uint64_t bytes, bool prefetched) {
  std::atomic<uint64_t>* reads[] = {&readsL1, &readsL2, &readsL3, &readsL4};
  std::atomic<uint64_t>* levelBytes[] = {&bytesL1, &bytesL2, &bytesL3, &bytesL4};
  if (level >= 0 && level <= 3) {
    ++*reads[level];
    *levelBytes[level] += bytes;
  }
  totalBytes += bytes;
  std::atomic<uint64_t>* byOrigin[] = {&readBytesCold, &readBytesDisk, &readBytesCloud};
  if (origin >= 1 && origin <= 3) *byOrigin[origin - 1] += bytes;
  if (prefetched) prefetchedReadBytes += bytes;
}

void ReadCounters::RecordFetch(int origin, uint64_t bytes, bool prefetched) {
  std::atomic<uint64_t>* fetches[] = {&fetchesCold, &fetchesDisk, &fetchesCloud};
  std::atomic<uint64_t>* fetchBytes[] = {&fetchBytesCold, &fetchBytesDisk, &fetchBytesCloud};
  if (origin >= 1 && origin <= 3) {
    ++*fetches[origin - 1];
    *fetchBytes[origin - 1] += bytes;
  }
  if (prefetched) {
    ++prefetches;
    prefetchBytes += bytes;
  }
}

CacheStats& CacheStats::Inst() {
  // Never destroyed: readers may record during exit.
  static CacheStats* stats = new CacheStats;
  return *stats;
}
