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
