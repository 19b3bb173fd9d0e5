// The GCS write file's largest object: without GS_SPEEDUP the resumable
// handler's rules (4 MiB doubling at every part up to 512 MiB).
#include "clientfs/GSWriteFile.h"

#include <gtest/gtest.h>

#include "upload/WriteCache.h"

namespace {

TEST(GSWriteFile, MaxObjectSizeFollowsTheResumableRules) {
  constexpr uint64_t kMiB = 1048576;
  UpstreamSettings settings;
  settings.cacheBytes = 2048 * kMiB;
  WriteCache cache(settings);
  // 4 + 4 + 8 + ... + 256, then 9992 parts of 512 MiB: 10000 sizes below 5 TiB.
  EXPECT_EQ(GSWriteFileCloud(nullptr, &cache).MaxObjectSize(), 5116416 * kMiB);
}

}  // namespace
