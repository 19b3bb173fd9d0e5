// Part sizes: listed doublings, interval doublings bounded by the maximum,
// the half-cache cap, and the settings that fix or bound the sizes.
#include "upload/UploadChunkSizer.h"

#include <gtest/gtest.h>

#include <map>

#include "cloud/client/Credentials.h"
#include "common/EnvMap.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kLargeCache = 64ULL << 30;

UploadChunkSizer S3Defaults(const Credentials& settings = {}, uint64_t cache = kLargeCache) {
  return UploadChunkSizer(settings, UploadChunkSizer::Bounds{}, {30, 80}, cache);
}

TEST(UploadChunkSizer, SizesDoubleAtListedPartsAndIntervals) {
  UploadChunkSizer sizer = S3Defaults();
  const std::map<int, uint64_t> expected = {{1, 5},     {29, 5},    {30, 10},   {79, 10},  {80, 20},
                                            {999, 20},  {1000, 40}, {2000, 80}, {3000, 160}, {4000, 200},
                                            {9999, 200}};
  uint64_t size = sizer.StartSize();
  for (int part = 1; part <= 9999; ++part) {
    size = sizer.NextChunkSize(size, part, kLargeCache);
    auto found = expected.find(part);
    if (found != expected.end()) {
      EXPECT_EQ(size, found->second * kMiB) << "part " << part;
    }
  }
}

TEST(UploadChunkSizer, SettingsBoundAndFixTheSizes) {
  // A small cache caps every size at half of it, listed doublings included.
  UploadChunkSizer capped = S3Defaults({}, 24 * kMiB);
  EXPECT_EQ(capped.StartSize(), 5 * kMiB);
  uint64_t size = capped.StartSize();
  for (int part = 1; part <= 80; ++part) size = capped.NextChunkSize(size, part, 24 * kMiB);
  EXPECT_EQ(size, 10 * kMiB) << "the doubling at 80 would pass half the cache";

  Credentials bucket;
  bucket.part_size_mb = 0;  // a fixed size below the cloud's minimum
  UploadChunkSizer fixed = S3Defaults(bucket);
  EXPECT_EQ(fixed.StartSize(), 5 * kMiB);
  EXPECT_EQ(fixed.MaxSize(), 5 * kMiB);
  EXPECT_EQ(fixed.DoublingInterval(), 0);

  Credentials interval;
  interval.part_inc_interval = 20000;
  EXPECT_EQ(S3Defaults(interval).DoublingInterval(), 10000);

  SetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB", "0", 1);
  UploadChunkSizer fromVariable = S3Defaults();
  UnsetEnvIfLoaded("TAVO_UPLOAD_CHUNK_MB");
  EXPECT_EQ(fromVariable.StartSize(), 5 * kMiB);
  EXPECT_EQ(fromVariable.MaxSize(), 5 * kMiB);
}

}  // namespace
