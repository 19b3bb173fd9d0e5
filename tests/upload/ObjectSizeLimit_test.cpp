// The largest object of an upload: the part limit, the byte limit, and a
// first part that alone passes the limit; the GCS handlers' own bounds.
#include "upload/ObjectSizeLimit.h"

#include <gtest/gtest.h>

#include "cloud/client/Credentials.h"
#include "upload/GSUploadFileHandler.h"

namespace {

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kLargeCache = 64ULL << 30;

TEST(ObjectSizeLimit, PartCountOrByteLimitWhicheverComesFirst) {
  struct Case {
    const char* what;
    int fixedPartMiB;
    int partLimit;
    uint64_t byteLimit;
    uint64_t expectedMiB;
  };
  const Case cases[] = {
      {"10000 parts of 100 MiB stay below 5 TiB", 100, kS3GsPartLimit, kS3GsByteLimit, 1000000},
      {"2000 MiB parts: the last sum below 5 TiB", 2000, kS3GsPartLimit, kS3GsByteLimit, 2621 * 2000},
      {"Azure: 50000 parts of 2000 MiB", 2000, kAzurePartLimit, kAzureByteLimit, 50000ULL * 2000},
      {"a first part above the limit is the answer", 5, kS3GsPartLimit, kMiB, 5},
  };
  for (const Case& c : cases) {
    Credentials settings;
    settings.part_size_mb = c.fixedPartMiB;
    UploadChunkSizer sizer(settings, UploadChunkSizer::Bounds{}, {}, kLargeCache);
    EXPECT_EQ(LargestObjectSize(sizer, kLargeCache, c.partLimit, c.byteLimit), c.expectedMiB * kMiB) << c.what;
  }
}

// The GCS handlers' own smallest part is 1 MiB, not the 5 MiB of the
// defaults they are given: 1 MiB parts throughout give 10000 MiB.
TEST(ObjectSizeLimit, GcsPartsMayBeOneMiB) {
  GSUploadFileHandler::Params params;
  params.bounds.defaultMinMiB = 1;
  params.bounds.defaultMaxMiB = 1;
  params.bounds.defaultInterval = 0;
  EXPECT_EQ(GSUploadFileHandler::MaxObjectSizeFor(params), 10000 * kMiB);
}

}  // namespace
