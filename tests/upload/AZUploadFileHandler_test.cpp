// The Azure handler's largest object, which the write file asks for before
// any part exists: 50000 parts, below 209715200000000 bytes.
#include "upload/AZUploadFileHandler.h"

#include <gtest/gtest.h>

#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(AZUploadFileHandler, MaxObjectSizeSumsFiftyThousandParts) {
  struct Case {
    const char* fixedPartMiB;  // TAVO_UPLOAD_CHUNK_MB; null: the default rules
    uint64_t cacheBytes;
    uint64_t expectedMiB;
  };
  const Case cases[] = {
      // 5 MiB doubling every 1000 parts up to 100 MiB: 1000 parts each of
      // 5, 10, 20, 40 and 80 MiB, then 45000 of 100.
      {nullptr, 2048 * kMiB, 4655000},
      {"100", 2048 * kMiB, 50000ULL * 100},
      // Past S3's 5 TiB, and still below Azure's limit.
      {"2000", 8192 * kMiB, 50000ULL * 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixedPartMiB ? c.fixedPartMiB : "default");
    if (c.fixedPartMiB)
      SetEnv("TAVO_UPLOAD_CHUNK_MB", c.fixedPartMiB);
    else
      UnsetEnv("TAVO_UPLOAD_CHUNK_MB");
    AZUploadFileHandler::Params params;
    params.cacheBytes = c.cacheBytes;
    EXPECT_EQ(AZUploadFileHandler::MaxObjectSizeFor(params), c.expectedMiB * kMiB);
    AZUploadFileHandler handler(params);
    EXPECT_EQ(handler.GetMaxObjectSize(), c.expectedMiB * kMiB);
    EXPECT_EQ(handler.GetMaxObjectSize(), c.expectedMiB * kMiB) << "asking leaves the part sizes alone";
  }
  UnsetEnv("TAVO_UPLOAD_CHUNK_MB");
}

}  // namespace
}  // namespace tavo::test
