// The largest object an upload can write: the largest sum of the part
// sizes a sizer hands out, over at most partLimit parts, that stays below
// byteLimit. Every cloud's handler and write file ask before the first
// part, so the walk works on a copy of the sizer (whose cursor moves) and
// the last answer is kept. Any thread.
#pragma once

#include <cstdint>

#include "upload/UploadChunkSizer.h"

// S3 and GCS: 10000 parts, the sum below 5 TiB.
inline constexpr int kS3GsPartLimit = 10000;
inline constexpr uint64_t kS3GsByteLimit = 5497558138880ULL;
// Azure: 50000 blocks, below 50000 blocks of 4000 MiB.
inline constexpr int kAzurePartLimit = 50000;
inline constexpr uint64_t kAzureByteLimit = 209715200000000ULL;

// cacheBytes: the upload cache, which bounds the part sizes. A first part
// at or above byteLimit is the answer as it is.
[[nodiscard]] uint64_t LargestObjectSize(const UploadChunkSizer& sizer, uint64_t cacheBytes, int partLimit,
                                         uint64_t byteLimit);
