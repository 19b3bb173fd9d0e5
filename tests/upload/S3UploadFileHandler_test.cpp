// The S3 handler's largest object, which the write file asks for before
// any part exists.
#include "upload/S3UploadFileHandler.h"

#include <gtest/gtest.h>

namespace {

// Asking used to run the handler's own sizer, so the parts written later
// missed the doublings listed before the part numbers it had walked past.
TEST(S3UploadFileHandler, MaxObjectSizeLeavesThePartSizesAlone) {
  S3UploadFileHandler::Params params;
  params.uri.scheme = "s3";
  params.uri.bucket = "b";
  params.uri.prefix = "/";
  params.uri.name = "k";
  S3UploadFileHandler handler(params);
  uint64_t first = handler.GetMaxObjectSize();
  // 5 MiB to part 29, 10 MiB from 30, 20 from 80, then doubling every 1000
  // parts up to 200 MiB: 1499050 MiB in 10000 sizes.
  EXPECT_EQ(first, 1499050ULL * 1048576);
  EXPECT_EQ(handler.GetMaxObjectSize(), first);
}

}  // namespace

// Every new file asks for the limit before its first write, so the answer
// of the last settings is kept: a change of the upload cache (which caps
// the part sizes) must still change it, and going back must bring the
// first answer back.
TEST(S3UploadFileHandler, MaxObjectSizeFollowsTheUploadCache) {
  constexpr uint64_t kMiB = 1048576;
  struct Case {
    uint64_t cacheBytes;
    uint64_t expectedMiB;
  };
  // 64 MiB caps the parts at 32 MiB from part 1000 on: 30 x 5 + 50 x 10 +
  // 920 x 20 + 9000 x 32.
  const Case cases[] = {{2048 * kMiB, 1499050}, {64 * kMiB, 307050}, {2048 * kMiB, 1499050}};
  for (const Case& c : cases) {
    S3UploadFileHandler::Params params;
    params.cacheBytes = c.cacheBytes;
    EXPECT_EQ(S3UploadFileHandler::MaxObjectSizeFor(params), c.expectedMiB * kMiB) << c.cacheBytes;
    EXPECT_EQ(S3UploadFileHandler(params).GetMaxObjectSize(), c.expectedMiB * kMiB) << c.cacheBytes;
  }
}
