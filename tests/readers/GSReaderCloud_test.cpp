// A GCS sequential stream keeps at most 64 MiB of chunks on the wire: its
// rings hold every byte until the program reads it, so a stream of one
// chunk per processor held 120 MB on a 15-processor machine.
#include "readers/GSReaderCloud.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(GSReaderCloud, AStreamKeepsAtMost64MiBAheadAndAtLeastTwoChunks) {
  struct Row {
    uint64_t chunkMiB;
    uint64_t chunks;
  } rows[] = {{1, 64}, {8, 8}, {12, 5}, {32, 2}, {64, 2}, {256, 2}};
  for (const Row& row : rows)
    EXPECT_EQ(ReaderCloud<GSClient>::StreamChunksAhead(row.chunkMiB * kMiB), row.chunks) << row.chunkMiB << " MiB";
}

}  // namespace
