// What the cluster reader's main cache holds, with 1 MiB chunks and a
// budget of 6 chunks (TAVO_DL_CHUNK_SZ=1, TAVO_CLR_CACHE_SZ=6, both read
// once per process, so this program sets them before any reader): random
// reads keep within the budget however often revisits raise the entry
// count, and streams reading forward leave only the chunk right behind
// them, without a chunk fetched twice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <set>

#include "read/RingBlocks.h"
#include "readers/ClusterReader.h"
#include "tests/readers/MemoryClient.h"
#include "tests/support/ObjectInfo.h"
#include "tests/support/TestEnv.h"

namespace tavo::test {
namespace {

constexpr uint64_t kChunk = 1048576;
constexpr uint64_t kBudget = 6 * kChunk;

struct SmallChunks : ::testing::Environment {
  void SetUp() override {
    SetEnv("TAVO_DL_CHUNK_SZ", "1");
    SetEnv("TAVO_CLR_CACHE_SZ", "6");
  }
};
const ::testing::Environment* const kEnv = ::testing::AddGlobalTestEnvironment(new SmallChunks);

using Reader = ClusterReader<MemoryClient>;

class ClusterReaderMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(GetDownloadChunkSize(), kChunk);
    client_ = std::make_shared<MemoryClient>();
    client_->size = 40 * kChunk;
    info_ = tavo::test::ObjectInfo("bucket", "key", client_->size, 0, "s3", "");
  }
  // Reads [offset, offset + length) to its end through the chunk ends.
  void ReadExact(Reader& reader, uint64_t offset, uint64_t length) {
    std::string out(length, '\0');
    for (uint64_t done = 0; done < length;) {
      int64_t n = reader.Read(out.data() + done, offset + done, length - done, false);
      ASSERT_GT(n, 0) << "at " << offset + done;
      done += static_cast<uint64_t>(n);
    }
    ASSERT_TRUE(out == Expected(offset, length)) << "bytes differ in [" << offset << ", +" << length << ")";
  }

  std::shared_ptr<MemoryClient> client_;
  RemoteObjectInfo info_;
};

// Revisits grew the main cache by one entry each, without a bound: random
// reads over a 1 GiB object held 1.1-1.4 GB.
TEST_F(ClusterReaderMemory, RandomReadsKeepTheMainCacheWithinItsBudgetAndEveryByteExact) {
  for (bool standalone : {true, false}) {
    SCOPED_TRACE(standalone ? "standalone" : "inside a hybrid");
    Reader reader(2, client_, info_, nullptr, standalone, nullptr);
    std::mt19937_64 random(7);
    for (int i = 0; i < 300; ++i) {
      uint64_t offset = random() % client_->size;
      uint64_t length = std::min<uint64_t>(1 + random() % (3 * kChunk / 2), client_->size - offset);
      ReadExact(reader, offset, length);
      ASSERT_LE(reader.MainCacheBytes(), kBudget) << "after read " << i;
    }
    // The revisits did raise the entry count: the budget is what held.
    EXPECT_GT(reader.MainCacheCapacity(), 6u);
    EXPECT_EQ(reader.MainCacheSize(), 6u);
    reader.Pool()->WaitIdle();
    // Nothing evicted still holds its bytes, and the chunks kept hold their
    // spans: each ring's cut last block rounds to a page, two rings a chunk.
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_LE(ring_blocks::CurrentUsage().heldBytes, kBudget + 6 * 2 * page);
  }
  EXPECT_EQ(ring_blocks::CurrentUsage().heldBytes, 0u);  // the readers are gone
}

// Every forward stream kept its last chunks until the budget pushed them
// out: a sequential read held 32 chunks (256 MiB) it would never read again.
TEST_F(ClusterReaderMemory, StreamsReadingForwardDropTheChunksBehindThem) {
  struct Case {
    const char* what;
    std::vector<uint64_t> starts;  // first chunk of each stream; their reads interleave
    uint64_t chunks;               // read by each stream, from the start of its first
  } cases[] = {
      {"one stream", {0}, 12},
      {"two interleaved streams", {0, 20}, 9},
      {"two streams two chunks apart", {0, 2}, 6},
  };
  constexpr uint64_t kRead = kChunk / 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    client_->fetches.clear();
    Reader reader(2, client_, info_, nullptr, true, nullptr);
    for (uint64_t step = 0; step < c.chunks * (kChunk / kRead); ++step)
      for (uint64_t start : c.starts) ReadExact(reader, start * kChunk + step * kRead, kRead);
    // A re-read right behind each stream is served from the main cache.
    for (uint64_t start : c.starts) ReadExact(reader, (start + c.chunks - 2) * kChunk + 100, kRead);
    reader.Pool()->WaitIdle();

    std::set<uint64_t> read, kept;
    for (uint64_t start : c.starts)
      for (uint64_t i = start; i < start + c.chunks; ++i) read.insert(i);
    for (uint64_t start : c.starts) kept.insert({start + c.chunks - 2, start + c.chunks - 1});
    for (uint64_t index : read) EXPECT_EQ(reader.InMainCache(index), kept.count(index) != 0) << "chunk " << index;
    // Nothing a stream still needed was dropped: one fetch per chunk.
    EXPECT_EQ(client_->Fetches().size(), read.size());
  }
}

}  // namespace
}  // namespace tavo::test
