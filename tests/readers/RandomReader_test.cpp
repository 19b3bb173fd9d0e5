// The random reader over an in-memory cloud: one exact chunk per request
// with ids from 999999, a failed fetch failing the read (not a short
// count), and no endless loop over a chunk that ends early.
#include "readers/RandomReader.h"

#include <gtest/gtest.h>

#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"

namespace tavo::test {
namespace {

constexpr uint64_t kMiB = 1048576;

class RandomReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = std::make_shared<MemoryClient>();
    client_->size = 16 * kMiB;
    info_ = tavo::test::ObjectInfo("bucket", "key", 16 * kMiB, 0, "s3", "s3://bucket/key");
  }
  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
};

TEST_F(RandomReaderTest, EachReadIsOneExactFetchWithTheNextId) {
  RandomReader<MemoryClient> reader(client_, info_, 4);
  for (uint64_t offset : {100u, 5000000u}) {
    std::string out(1000, '\0');
    ASSERT_EQ(reader.Read(out.data(), offset, 1000, false), 1000);
    EXPECT_TRUE(out == Expected(offset, 1000));
  }
  std::vector<std::pair<uint64_t, uint64_t>> expected = {{100, 1000}, {5000000, 1000}};
  EXPECT_EQ(client_->Fetches(), expected);
  EXPECT_EQ(reader.newChunk(0, 1, nullptr)->Id(), 1000001u);
}

TEST_F(RandomReaderTest, AFailedFetchFailsTheReadAndAShortChunkDoesNotSpin) {
  {
    RandomReader<MemoryClient> reader(client_, info_, 4);
    client_->failFrom = 2 * kMiB;
    std::string out(2 * kMiB, '\0');
    EXPECT_EQ(reader.Read(out.data(), kMiB, 2 * kMiB, true), -1);
    EXPECT_TRUE(reader.HasError());
  }
  client_->failFrom = UINT64_MAX;
  RandomReader<MemoryClient> reader(client_, info_, 4);
  // Past the object's end the chunk holds fewer bytes than asked for.
  std::string out(200, '\0');
  EXPECT_EQ(reader.Read(out.data(), 16 * kMiB - 100, 200, false), 100);
  EXPECT_TRUE(out.substr(0, 100) == Expected(16 * kMiB - 100, 100));
}

// A read into the caller's buffer: the bytes arrive there in one exact
// fetch; a failed fetch fails it, though the buffer may hold part of the
// bytes; the object's end shortens it.
TEST_F(RandomReaderTest, AReadIntoTheCallersBufferGivesOnlyWhatTheFetchReturned) {
  struct Case {
    const char* what;
    uint64_t offset, length;
    uint64_t failFrom;
    int64_t result;
  } cases[] = {
      {"within the object", 100, 3 * kMiB, UINT64_MAX, 3 * kMiB},
      {"a failed fetch", kMiB, 2 * kMiB, 2 * kMiB, -1},
      {"past the object's end", 16 * kMiB - 100, 200, UINT64_MAX, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->failFrom = c.failFrom;
    RandomReader<MemoryClient> reader(client_, info_, 1);
    std::string out(c.length, '\0');
    ASSERT_EQ(reader.ReadInto(out.data(), c.offset, c.length), c.result);
    if (c.result > 0) {
      const auto n = static_cast<uint64_t>(c.result);
      EXPECT_TRUE(out.substr(0, n) == Expected(c.offset, n)) << "bytes differ";
      EXPECT_EQ(out.substr(n), std::string(c.length - n, '\0'));
    }
    EXPECT_EQ(client_->Fetches().back(), std::make_pair(c.offset, std::min(c.length, 16 * kMiB - c.offset)));
  }
}

}  // namespace
}  // namespace tavo::test
