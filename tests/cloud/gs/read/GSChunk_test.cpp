// A GSChunk's reads: bytes filled are read back by offset, a blocked read
// waits for them, and a cancel wakes a waiting reader with -1 at once.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/gs/read/GSChunk.h"

namespace tavo::test {
namespace {

TEST(GSChunk, FilledBytesReadBackAndACancelWakesAWaitingReader) {
  auto chunk = std::make_shared<GSChunk>(1, 4096, 8, std::make_shared<QKStreamErrorHandler>());
  EXPECT_EQ(chunk->GetKind(), Chunk::kGS);
  chunk->Fill("abcd", 4);
  char buffer[8] = {};
  EXPECT_EQ(chunk->pread(buffer, 1, 8), 3);
  EXPECT_EQ(std::string(buffer, 3), "bcd");
  EXPECT_EQ(chunk->pread(buffer, 4, 4), 0);  // nothing there yet

  int64_t waited = 0;
  std::thread reader([&] { waited = chunk->blk_pread(buffer, 0, 8); });
  EXPECT_TRUE(chunk->Cancel());
  reader.join();
  EXPECT_EQ(waited, -1);
}

TEST(GSChunk, ABlockedReadReturnsOnceItsBytesArrive) {
  auto chunk = std::make_shared<GSChunk>(2, 0, 6, std::make_shared<QKStreamErrorHandler>());
  char buffer[6] = {};
  int64_t got = 0;
  std::thread reader([&] { got = chunk->blk_pread(buffer, 0, 6); });
  chunk->Fill("abc", 3);
  chunk->Fill("def", 3);
  reader.join();
  EXPECT_EQ(got, 6);
  EXPECT_EQ(std::string(buffer, 6), "abcdef");
}

}  // namespace
}  // namespace tavo::test
