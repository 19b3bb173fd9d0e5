// The S3 fetcher without a server: its name in the log lines, a bucket
// without a protocol client, and the request one attempt sends.
#include "cloud/s3/read/S3ChunkFetcher.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "cloud/s3/client/S3RequestOptions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ObjectInfo.h"

namespace {

TEST(S3ChunkFetcherTest, WithoutAProtocolClientTheChunkFailsWithEacces) {
  auto handler = std::make_shared<QKStreamErrorHandler>();
  auto chunk = std::make_shared<S3Chunk>(3, 0, 100, handler);
  tavo::test::LogCapture log;
  errno = 0;
  QKDOWNSTREAM::fetchChunk<S3Client>(chunk, tavo::test::ObjectInfo("bucket", "dir/key", 1000, 0), nullptr);
  EXPECT_EQ(errno, EACCES);
  EXPECT_TRUE(handler->HasError());
  EXPECT_FALSE(chunk->IsComplete());
  EXPECT_EQ(log.Count("[QKDOWNSTREAM::fetchChunk: bucket/dir/key] Fetching Chunk 3: bytes=0-99"), 1);
  EXPECT_EQ(log.Count("[fetchChunk] S3 client unavailable"), 1);
}

TEST(S3ChunkFetcherTest, RequestCarriesRangeKeyPayerAndTheChunksOwnSink) {
  const std::string raw = "0123456789abcdef0123456789ABCDEF";
  SetS3OptionsOverride("--sse-read-c --sse-read-c-key " + raw);
  auto chunk = std::make_shared<S3Chunk>(3, 1048576, 1048576, std::make_shared<QKStreamErrorHandler>());
  tavo::s3::GetObjectRequest request;
  tavo::s3::CallOptions options;
  QKDOWNSTREAM::prepare_getobject_request(chunk, tavo::test::ObjectInfo("bucket", "a b+c", 1500000, 0), true,
                                          QKDOWNSTREAM::RangeOfChunk(1048576, 1048576, 1500000), request, options);
  SetS3OptionsOverride(std::nullopt);

  EXPECT_EQ(request.bucket, "bucket");
  EXPECT_EQ(request.key, "a b+c");
  EXPECT_EQ(request.range, "bytes=1048576-1499999");
  EXPECT_EQ(request.customerKey.keyBase64, tavo::s3::CustomerKey::FromRawKey(raw).keyBase64);
  EXPECT_TRUE(options.requestPayer);
  EXPECT_NE(options.retry, nullptr) << "the fetcher's policy is the only retry loop";

  // Every attempt's sink rewinds the chunk; the continue test follows the
  // chunk's usability.
  ASSERT_TRUE(request.sink && options.keepGoing);
  EXPECT_TRUE(request.sink()->Write("abc", 3));
  EXPECT_EQ(chunk->GetAvailableBytes(), 3u);
  auto second = request.sink();
  EXPECT_EQ(chunk->GetAvailableBytes(), 0u);
  EXPECT_TRUE(options.keepGoing());
  chunk->Cancel();
  EXPECT_FALSE(options.keepGoing());
  EXPECT_FALSE(second->Write("abc", 3));
}

}  // namespace
