// An AZChunk's cancellation: an error on the handler stops every chunk
// linked to it, cancelling one chunk stops it alone, a blocked reader
// wakes with -1, and a read of bytes not there yet does not wait.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "cloud/az/read/AZChunk.h"
#include "readers/AZReaderCloud.h"

namespace tavo::test {
namespace {

TEST(AZChunk, TheHandlersErrorCancelsEveryLinkedChunkAndOneCancelStopsOnlyItself) {
  auto handler = std::make_shared<AZErrorHandler>();
  std::vector<std::shared_ptr<AZChunk>> chunks;
  for (uint64_t id = 0; id < 4; ++id) chunks.push_back(std::make_shared<AZChunk>(id, id * 8, 8, handler));

  EXPECT_TRUE(chunks[0]->Cancel());
  EXPECT_TRUE(chunks[0]->GetRequestToken().IsCancelled());
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(chunks[i]->GetRequestToken().IsCancelled()) << i;
  EXPECT_FALSE(handler->HasError());
  EXPECT_FALSE(handler->GetToken().IsCancelled());

  chunks[1]->Fail();
  EXPECT_TRUE(handler->HasError());
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(chunks[i]->GetRequestToken().IsCancelled()) << i;
  // A chunk made after the error starts cancelled.
  EXPECT_TRUE(AZChunk(9, 0, 8, handler).GetRequestToken().IsCancelled());
}

TEST(AZChunk, ReadsDoNotWaitForMissingBytesAndACancelWakesABlockedReader) {
  auto chunk = std::static_pointer_cast<AZChunk>(
      ReaderCloud<AZClient>::MakeChunk(1, 0, 8, std::make_shared<QKStreamErrorHandler>()));
  EXPECT_EQ(chunk->GetKind(), Chunk::kAZ);
  char buffer[8] = {};
  EXPECT_EQ(chunk->pread(buffer, 0, 8), 0);
  chunk->Fill("abcd", 4);
  EXPECT_EQ(chunk->pread(buffer, 0, 8), 4);

  int64_t waited = 0;
  std::thread reader([&] { waited = chunk->blk_pread(buffer, 4, 4); });
  EXPECT_TRUE(chunk->Cancel());
  reader.join();
  EXPECT_EQ(waited, -1);
  EXPECT_TRUE(chunk->GetRequestToken().IsCancelled());
}

}  // namespace
}  // namespace tavo::test
